// QuoltVPN control service web UI. One page, no framework: every element is made with
// createElement and filled with textContent, never from HTML text.
//
// The page's script is one file that the build joins from the files of web/src, in a fixed order:
// this core (token, API calls, DOM helpers, messages, QR dialog, the section registry), then the
// sections in the order the page shows them, each registered with Quolt.addSection, then the
// start. Buttons for one deployment come in through Quolt.addDeploymentAction.
'use strict';

const Quolt = (() => {
  // ---- owner token: from the #token=... fragment the desktop opens us with, or typed in. It is
  // kept for this tab only (sessionStorage) and the fragment is removed at once, so the token
  // stays out of the address bar, the history and bookmarks.
  const tokenKey = 'quolt-owner-token';
  let token = '';
  {
    const match = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
    if (match) {
      try { token = decodeURIComponent(match[1]); } catch { token = match[1]; }
    }
    if (window.location.hash) {
      window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search);
    }
    if (token) window.sessionStorage.setItem(tokenKey, token);
    else token = window.sessionStorage.getItem(tokenKey) || '';
  }
  function keepToken(value) {
    token = value;
    if (value) window.sessionStorage.setItem(tokenKey, value);
    else window.sessionStorage.removeItem(tokenKey);
  }

  const $ = (id) => document.getElementById(id);

  // el('button', {class: 'quiet', text: 'OK', on: {click}}, child, ...)
  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'text') node.textContent = value;
      else if (key === 'class') node.className = value;
      else if (key === 'on') for (const [name, fn] of Object.entries(value)) node.addEventListener(name, fn);
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of children.flat()) {
      if (child === null || child === undefined || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  // ---- messages
  let messageTimer = null;
  function say(text, kind) {
    const box = $('message');
    clearTimeout(messageTimer);
    box.textContent = text;
    box.className = 'message ' + kind;
    box.hidden = !text;
    if (kind === 'ok') messageTimer = setTimeout(() => { box.hidden = true; }, 6000);
  }
  const notify = (text) => say(text, 'ok');
  const fail = (text) => say(text, 'bad');

  // ---- API
  // `details` is the failure's JSON body as the service sent it ({} when there was none): the
  // device relay puts its reason and the panel's own status there.
  class ApiError extends Error {
    constructor(status, message, details = {}) {
      super(message);
      this.status = status;
      this.details = details;
    }
  }

  // One call of the service. Bodies go as JSON text with exactly "application/json"; a failure
  // carries the service's own error text.
  async function api(method, path, body) {
    const headers = { Authorization: 'Bearer ' + token };
    const init = { method, headers, cache: 'no-store', credentials: 'omit' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = typeof body === 'string' ? body : JSON.stringify(body);
    }
    let response;
    try {
      response = await fetch(path, init);
    } catch {
      throw new ApiError(0, 'Сервис управления не отвечает. Он работает, пока открыто приложение QuoltVPN.');
    }
    if (response.ok) return response;
    let text = `Ошибка ${response.status}`;
    let details = {};
    try {
      const data = await response.json();
      if (data && typeof data.error === 'string') text = data.error;
      if (data && typeof data === 'object' && !Array.isArray(data)) details = data;
    } catch { /* not JSON: keep the status */ }
    if (response.status === 401) {
      keepToken('');
      showLogin(text);
    }
    throw new ApiError(response.status, text, details);
  }
  const getJson = async (path) => (await api('GET', path)).json();
  const postJson = async (path, body) => (await api('POST', path, body)).json();

  // Runs a user's action: the page shows it is busy, and a failure becomes the message line.
  async function run(action, where) {
    document.body.classList.add('busy');
    try {
      return await action();
    } catch (error) {
      const text = error instanceof ApiError ? error.message : 'Операция не выполнена';
      if (!(error instanceof ApiError)) console.warn(error);
      if (where) where.textContent = text;
      else if (!(error instanceof ApiError && error.status === 401)) fail(text);
      return undefined;
    } finally {
      document.body.classList.remove('busy');
    }
  }

  // ---- files the browser saves
  function saveFile(name, text, type) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const link = el('a', { href: url, download: name });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  // ---- QR dialog: the image needs the token and a POST, so it is fetched and shown as a blob: URL
  let qrUrl = null;
  function closeQr() {
    if ($('qr-dialog').open) $('qr-dialog').close();
  }
  async function showQr(text, title) {
    const dialog = $('qr-dialog');
    const image = $('qr-image');
    $('qr-title').textContent = title || 'QR-код';
    $('qr-error').textContent = '';
    image.hidden = true;
    if (!dialog.open) dialog.showModal();
    await run(async () => {
      const blob = await (await api('POST', '/api/qr', { text })).blob();
      if (qrUrl) URL.revokeObjectURL(qrUrl);
      qrUrl = URL.createObjectURL(blob);
      image.src = qrUrl;
      image.hidden = false;
    }, $('qr-error'));
  }

  // A PNG that is already here (a device's code, made by its server) in the same dialog.
  function showQrImage(blob, title) {
    const dialog = $('qr-dialog');
    const image = $('qr-image');
    $('qr-title').textContent = title || 'QR-код';
    $('qr-error').textContent = '';
    if (qrUrl) URL.revokeObjectURL(qrUrl);
    qrUrl = URL.createObjectURL(blob);
    image.src = qrUrl;
    image.hidden = false;
    if (!dialog.open) dialog.showModal();
  }

  // ---- sign-in
  let started = false;
  function showLogin(text) {
    $('app').hidden = true;
    $('tools').hidden = true;
    $('login').hidden = false;
    $('login-error').textContent = text || '';
    $('token').focus();
  }

  // ---- sections
  const sections = [];
  const deploymentActions = [];
  let config = { deployments: [], profiles: [], local: false };

  // A section: { id, title, mount(body, head), update(config) }. Sections appear in the order
  // they are added; update runs after every refresh of the configuration summary.
  function addSection(section) { sections.push(section); }
  // A button on every deployment: { label, run(deployment), class?, visible(deployment)? }.
  function addDeploymentAction(action) { deploymentActions.push(action); }

  async function refresh() {
    config = await getJson('/api/config');
    const mode = $('mode');
    mode.textContent = config.local ? 'запущен из QuoltVPN' : 'отдельный сервис';
    mode.hidden = false;
    for (const section of sections) if (section.update) section.update(config);
    return config;
  }

  function mountSections() {
    const app = $('app');
    for (const section of sections) {
      const head = el('div', { class: 'section-head' }, el('h2', { text: section.title }));
      const body = el('div', { class: 'section-body' });
      app.append(el('section', { class: 'panel', id: 'section-' + section.id }, head, body));
      section.mount(body, head);
    }
  }

  async function open() {
    try {
      await refresh();
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) return;  // the sign-in shows it
      fail(error instanceof ApiError ? error.message : 'Операция не выполнена');
    }
    $('login').hidden = true;
    $('app').hidden = false;
    $('tools').hidden = false;
  }

  function start() {
    if (started) return;
    started = true;
    mountSections();
    $('login-form').addEventListener('submit', (event) => {
      event.preventDefault();
      keepToken($('token').value.trim());
      $('token').value = '';
      open();
    });
    $('qr-close').addEventListener('click', closeQr);
    $('qr-dialog').addEventListener('close', () => {
      $('qr-image').removeAttribute('src');
      if (qrUrl) URL.revokeObjectURL(qrUrl);
      qrUrl = null;
    });
    if (token) open();
    else showLogin('');
  }

  return {
    el, $, api, getJson, postJson, run, notify, fail, saveFile, showQr, showQrImage, refresh,
    addSection, addDeploymentAction, start, ApiError,
    get config() { return config; },
    get deploymentActions() { return deploymentActions; },
  };
})();
