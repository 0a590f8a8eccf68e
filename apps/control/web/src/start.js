// ---- every section has registered itself: the page begins

Quolt.start();
