// ---- section: release downloads that this installation offers

Quolt.addSection((() => {
  const { el } = Quolt;
  const releases = [
    ['QuoltVPN-Windows-x64.zip', 'QuoltVPN для Windows'],
    ['QuoltVPN-Linux.tar.gz', 'QuoltVPN для Linux'],
    ['QuoltVPN-Source.zip', 'Исходный код'],
  ];
  let list;
  let looked = false;

  // Only the answer's status is wanted: the archive itself is not fetched.
  async function exists(name) {
    const stop = new AbortController();
    try {
      const response = await fetch('/downloads/' + name, { signal: stop.signal, cache: 'no-store' });
      return response.ok;
    } catch {
      return false;
    } finally {
      stop.abort();
    }
  }

  return {
    id: 'downloads',
    title: 'Загрузки',
    mount(body) {
      list = el('ul', { class: 'rows', id: 'downloads' });
      body.append(list);
    },
    async update() {
      if (looked) return;
      looked = true;
      const found = [];
      for (const [name, label] of releases) {
        if (await exists(name)) found.push(el('li', { class: 'row' }, el('a', { href: '/downloads/' + name, download: name, text: label }), el('span', { class: 'muted mono', text: name })));
      }
      list.replaceChildren(...found);
      if (!found.length) list.append(el('li', { class: 'empty', text: 'В этой установке нет сборок для загрузки.' }));
    },
  };
})());
