// QuoltVPN control service web UI. One page, no framework: every element is made with
// createElement and filled with textContent, never from HTML text.
//
// Layout of this file: the core (token, API calls, DOM helpers, messages, QR dialog, the section
// registry), then the sections of the page, each registered with Quolt.addSection, then the start.
// Further sections (provisioning, devices, subscriptions) register the same way; buttons for one
// deployment come in through Quolt.addDeploymentAction.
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
  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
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
    try {
      const data = await response.json();
      if (data && typeof data.error === 'string') text = data.error;
    } catch { /* not JSON: keep the status */ }
    if (response.status === 401) {
      keepToken('');
      showLogin(text);
    }
    throw new ApiError(response.status, text);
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
  // A button on every deployment: { label, run(deployment), visible(deployment)? }.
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
    el, $, api, getJson, postJson, run, notify, fail, saveFile, showQr, refresh,
    addSection, addDeploymentAction, start, ApiError,
    get config() { return config; },
    get deploymentActions() { return deploymentActions; },
  };
})();

// ---- deployment fields: defaults, and the same rules the service applies, with our own texts

const DeploymentRules = (() => {
  const defaults = {
    id: '', name: '', entry: '', exit: '',
    entry_ssh_port: 22, exit_ssh_port: 22, entry_udp_port: 51820, exit_udp_port: 51821,
    wg_port: 51822, happ_port: 2443, link: 'awg', protocol: '2.0',
    wireguard: true, happ: false, key: '', happ_sni: 'www.microsoft.com',
  };
  const ports = ['entry_ssh_port', 'exit_ssh_port', 'entry_udp_port', 'exit_udp_port', 'wg_port', 'happ_port'];

  function ipv4(text) {
    const parts = text.split('.');
    if (parts.length !== 4) return null;
    let value = 0;
    for (const part of parts) {
      if (!/^(0|[1-9][0-9]{0,2})$/.test(part) || Number(part) > 255) return null;
      value = value * 256 + Number(part);
    }
    return value;
  }

  // Blocks that cannot hold a server's public address; multicast counts as public.
  const blocks = [
    ['0.0.0.0', 8], ['10.0.0.0', 8], ['100.64.0.0', 10], ['127.0.0.0', 8], ['169.254.0.0', 16],
    ['172.16.0.0', 12], ['192.0.0.0', 24], ['192.0.2.0', 24], ['192.168.0.0', 16], ['198.18.0.0', 15],
    ['198.51.100.0', 24], ['203.0.113.0', 24], ['240.0.0.0', 4],
  ].map(([base, prefix]) => [ipv4(base), 2 ** (32 - prefix)]);
  function isPublic(value) {
    if (value === ipv4('192.0.0.9') || value === ipv4('192.0.0.10')) return true;
    return !blocks.some(([base, size]) => value >= base && value < base + size);
  }

  function port(text) {
    const value = String(text).trim();
    if (!/^[0-9]{1,5}$/.test(value)) return null;
    const number = Number(value);
    return number >= 1 && number <= 65535 ? number : null;
  }

  // Returns { value, errors }: the body to send, and a message for each field that is wrong.
  function check(input) {
    const errors = {};
    const value = {};
    const id = input.id.trim();
    if (id) {
      if (!/^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/.test(id)) {
        errors.id = 'Латинские буквы, цифры, «_» и «-», до 64 знаков; первый знак — буква или цифра.';
      }
      value.id = id;
    }
    const name = input.name.trim();
    if (name) value.name = name;
    for (const key of ['entry', 'exit']) {
      const text = input[key].trim();
      const address = ipv4(text);
      if (!text) errors[key] = 'Укажите IPv4-адрес сервера.';
      else if (address === null) errors[key] = 'Адрес вида 203.0.113.10: четыре числа от 0 до 255 без лишних нулей.';
      else if (!isPublic(address)) errors[key] = 'Нужен публичный IPv4-адрес, а этот — из частной или служебной сети.';
      value[key] = text;
    }
    if (!errors.entry && !errors.exit && value.entry === value.exit) {
      errors.exit = 'Входной и выходной серверы должны быть разными.';
    }
    for (const key of ports) {
      const number = port(input[key]);
      if (number === null) errors[key] = 'Порт — целое число от 1 до 65535.';
      value[key] = number;
    }
    value.link = input.link;
    value.protocol = input.protocol;
    value.wireguard = Boolean(input.wireguard);
    value.happ = Boolean(input.happ);
    value.key = input.key.trim();
    const sni = input.happ_sni.trim();
    if (!/^[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$/.test(sni)) errors.happ_sni = 'Имя сайта вида www.example.com.';
    value.happ_sni = sni;
    return { value, errors };
  }

  return { defaults, check };
})();

// ---- section: deployments (server pairs)

Quolt.addSection((() => {
  const { el, $ } = Quolt;
  let list;
  let editor;
  let formCount = 0;

  const linkNames = { awg: 'AmneziaWG', ssh: 'SSH-туннель' };

  function field(form, name) { return form.elements.namedItem(name); }

  function openEditor(deployment) {
    closeEditor();
    const form = $('deployment-form-template').content.firstElementChild.cloneNode(true);
    const number = ++formCount;
    // Labels point at their inputs; ids are unique per form.
    for (const box of form.querySelectorAll('.field')) {
      const input = box.querySelector('input, select');
      input.id = `deployment-${number}-${box.dataset.field}`;
      const label = box.querySelector('label');
      if (!label.contains(input)) label.htmlFor = input.id;
      box.querySelector('.field-error').id = input.id + '-error';
      input.setAttribute('aria-describedby', input.id + '-error');
    }
    const values = { ...DeploymentRules.defaults, ...(deployment || {}) };
    for (const [key, value] of Object.entries(values)) {
      const input = field(form, key);
      if (!input) continue;
      if (input.type === 'checkbox') input.checked = Boolean(value);
      else input.value = value === null ? '' : String(value);
    }
    const editing = Boolean(deployment);
    form.querySelector('legend').textContent = editing ? 'Изменить пару серверов' : 'Новая пара серверов';
    if (editing) {
      field(form, 'id').readOnly = true;
      field(form, 'id').title = 'Идентификатор не меняется';
    }
    const follow = (box, port) => {
      const sync = () => { field(form, port).disabled = !field(form, box).checked; };
      field(form, box).addEventListener('change', sync);
      sync();
    };
    follow('wireguard', 'wg_port');
    follow('happ', 'happ_port');
    form.addEventListener('submit', (event) => { event.preventDefault(); save(form, editing); });
    form.querySelector('.cancel').addEventListener('click', closeEditor);
    editor.replaceChildren(form);
    editor.hidden = false;
    field(form, editing ? 'name' : 'entry').focus();
  }

  function closeEditor() {
    editor.replaceChildren();
    editor.hidden = true;
  }

  // One save at a time: a second click while the first is on its way would store the pair twice.
  async function save(form, editing) {
    const button = form.querySelector('button[type=submit]');
    if (button.disabled) return;
    button.disabled = true;
    try {
      await store(form, editing);
    } finally {
      button.disabled = false;
    }
  }

  async function store(form, editing) {
    const input = {};
    for (const key of Object.keys(DeploymentRules.defaults)) {
      const control = field(form, key);
      input[key] = control.type === 'checkbox' ? control.checked : control.value;
    }
    const { value, errors } = DeploymentRules.check(input);
    for (const box of form.querySelectorAll('.field')) {
      const message = errors[box.dataset.field] || '';
      box.querySelector('.field-error').textContent = message;
      box.classList.toggle('invalid', Boolean(message));
      box.querySelector('input, select').setAttribute('aria-invalid', message ? 'true' : 'false');
    }
    const formError = form.querySelector('.form-error');
    formError.textContent = '';
    const wrong = Object.keys(errors);
    if (wrong.length) {
      formError.textContent = 'Исправьте отмеченные поля.';
      field(form, wrong[0]).focus();
      return;
    }
    if (!editing && value.id) {
      // A new pair under an identifier that is taken replaces the stored one: only when asked to.
      const current = await Quolt.run(Quolt.refresh, formError);
      if (!current) return;
      const taken = (current.deployments || []).find((d) => d && d.id === value.id);
      if (taken && !window.confirm(`Пара с идентификатором «${value.id}» («${taken.name}») уже есть. Заменить её новой?`)) {
        formError.textContent = 'Пара не сохранена: выберите другой идентификатор.';
        field(form, 'id').focus();
        return;
      }
    }
    const stored = await Quolt.run(() => Quolt.postJson('/api/deployments', value), formError);
    if (!stored) return;
    closeEditor();
    Quolt.notify(`Пара «${stored.name}» сохранена.`);
    await Quolt.run(Quolt.refresh);
  }

  function describe(deployment) {
    const line = (label, text) => el('div', { class: 'kv' }, el('span', { class: 'k', text: label }), el('span', { class: 'v', text }));
    const tags = el('div', { class: 'tags' });
    if (deployment.wireguard) tags.append(el('span', { class: 'tag', text: `WireGuard :${deployment.wg_port}` }));
    if (deployment.happ) tags.append(el('span', { class: 'tag', text: `Happ :${deployment.happ_port} · ${deployment.happ_sni}` }));
    if (deployment.key) tags.append(el('span', { class: 'tag', text: 'ключ SSH' }));
    const actions = el('div', { class: 'actions' },
      el('button', { type: 'button', class: 'edit', text: 'Изменить', on: { click: () => openEditor(deployment) } }));
    for (const action of Quolt.deploymentActions) {
      if (action.visible && !action.visible(deployment)) continue;
      actions.append(el('button', { type: 'button', class: 'quiet', text: action.label, on: { click: () => action.run(deployment) } }));
    }
    return el('li', { class: 'card deployment', dataset: { id: String(deployment.id) } },
      el('div', { class: 'card-head' },
        el('h3', { text: String(deployment.name) }),
        deployment.name !== deployment.id && el('span', { class: 'muted mono', text: String(deployment.id) })),
      line('Вход', `${deployment.entry} · SSH ${deployment.entry_ssh_port} · UDP ${deployment.entry_udp_port}`),
      line('Выход', `${deployment.exit} · SSH ${deployment.exit_ssh_port} · UDP ${deployment.exit_udp_port}`),
      line('Связь', `${linkNames[deployment.link] || deployment.link} · AmneziaWG ${deployment.protocol}`),
      tags, actions);
  }

  return {
    id: 'deployments',
    title: 'Пары серверов',
    mount(body, head) {
      head.append(el('button', { type: 'button', id: 'add-deployment', class: 'primary', text: 'Добавить пару', on: { click: () => openEditor(null) } }));
      editor = el('div', { class: 'editor', hidden: true });
      list = el('ul', { class: 'cards', id: 'deployments' });
      body.append(editor, list);
    },
    update(config) {
      const deployments = Array.isArray(config.deployments) ? config.deployments : [];
      list.replaceChildren(...deployments.filter((d) => d && typeof d === 'object').map(describe));
      if (!deployments.length) {
        list.append(el('li', { class: 'empty', text: 'Пар серверов пока нет. Для пары нужны два сервера с публичными IPv4-адресами: входной и выходной.' }));
      }
    },
  };
})());

// ---- section: profiles stored with the configuration. The summary carries no private key and no
// proxy URI, and nothing here fetches them: a profile's QR code for a phone is made from its text
// with the QR-код tool.

Quolt.addSection((() => {
  const { el } = Quolt;
  let list;
  const kinds = { awg: 'AmneziaWG', wg: 'WireGuard', happ: 'Happ' };

  return {
    id: 'profiles',
    title: 'Профили',
    mount(body) {
      list = el('ul', { class: 'rows', id: 'profiles' });
      body.append(list, el('p', { class: 'hint', text: 'Профили добавляет приложение QuoltVPN или импорт конфигурации. Чтобы перенести профиль на телефон, вставьте его текст или ссылку Happ в окно «QR-код» и отсканируйте код.' }));
    },
    update(config) {
      const profiles = Array.isArray(config.profiles) ? config.profiles.filter((p) => p && typeof p === 'object') : [];
      list.replaceChildren(...profiles.map((profile) => el('li', { class: 'row', dataset: { id: String(profile.id) } },
        el('span', { class: 'name', text: String(profile.name) }),
        el('span', { class: 'tag', text: kinds[profile.protocol] || String(profile.protocol) }),
        el('span', { class: 'muted mono', text: String(profile.id) }))));
      if (!profiles.length) list.append(el('li', { class: 'empty', text: 'Профилей нет.' }));
    },
  };
})());

// ---- section: provisioning one pair. The root passwords go to the service with the start and
// are never kept by the page: the fields sit in no form (so the browser offers no password saving)
// and are emptied once the job starts.

Quolt.addSection((() => {
  const { el } = Quolt;
  const pollMs = 1000;
  let body;
  let panel = null;

  // Colour and cursor sequences of the installers' output, then any other control character.
  const escapes = /\x1b\[[0-?]*[ -\/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-_]|[\x00-\x08\x0b-\x1f\x7f]/g;
  const clean = (line) => String(line).replace(escapes, '');

  function elapsed(since) {
    const seconds = Math.max(0, Math.floor((Date.now() - since) / 1000));
    const minutes = Math.floor(seconds / 60);
    return `${minutes}:${String(seconds % 60).padStart(2, '0')}`;
  }

  function close() {
    if (panel) panel.stop();
    panel = null;
    body.replaceChildren(el('p', { class: 'empty', text: 'Выберите «Настроить серверы» у пары серверов.' }));
  }

  function open(deployment) {
    if (panel) panel.stop();
    const mode = el('select', { id: 'provision-mode' },
      el('option', { value: 'install', text: 'Установка' }),
      el('option', { value: 'upgrade', text: 'Обновление служб' }));
    const entry = el('input', { id: 'provision-entry-password', type: 'password', autocomplete: 'off', spellcheck: 'false' });
    const exit = el('input', { id: 'provision-exit-password', type: 'password', autocomplete: 'off', spellcheck: 'false' });
    const agree = el('input', { id: 'provision-agree', type: 'checkbox' });
    const startButton = el('button', { type: 'button', id: 'provision-start', class: 'primary', text: 'Начать настройку', disabled: true });
    const error = el('p', { class: 'error', role: 'alert' });
    agree.addEventListener('change', () => { startButton.disabled = !agree.checked; });

    const setup = el('div', { class: 'provision-setup' },
      el('div', { class: 'grid' },
        el('div', { class: 'field' }, el('label', { for: 'provision-mode', text: 'Действие' }), mode),
        el('div', { class: 'field' }, el('label', { for: 'provision-entry-password', text: `Пароль root входного сервера ${deployment.entry}` }), entry),
        el('div', { class: 'field' }, el('label', { for: 'provision-exit-password', text: `Пароль root выходного сервера ${deployment.exit}` }), exit)),
      el('p', { class: 'hint', text: 'Пароли нужны, если вход по ключу SSH не настроен. Страница их не сохраняет.' }),
      el('label', { class: 'confirm' }, agree,
        ` Оба сервера (${deployment.entry} и ${deployment.exit}) будут изменены и могут перезагрузиться.`),
      error,
      el('div', { class: 'actions' }, startButton,
        el('button', { type: 'button', class: 'quiet', text: 'Закрыть', on: { click: close } })));

    const state = { timer: null, clock: null, stopped: false, lastLog: null };
    const current = { stop() { state.stopped = true; clearTimeout(state.timer); clearInterval(state.clock); } };
    panel = current;

    startButton.addEventListener('click', () => Quolt.run(async () => {
      const request = {
        id: deployment.id, mode: mode.value,
        credentials: { entry_password: entry.value, exit_password: exit.value },
      };
      const { id } = await Quolt.postJson('/api/provision', request);
      entry.value = '';
      exit.value = '';
      request.credentials = null;
      if (panel === current) follow(id, setup, deployment);
    }, error));

    body.replaceChildren(el('div', { class: 'provision', dataset: { id: String(deployment.id) } },
      el('h3', { text: `Настройка пары «${deployment.name}»` }), setup));
    mode.focus();

    function follow(jobId, setupNode, target) {
      const started = Date.now();
      const stage = el('p', { class: 'stage', id: 'provision-stage', text: 'Запуск…' });
      const clock = el('span', { class: 'muted mono', id: 'provision-elapsed', text: '0:00' });
      const outcome = el('p', { class: 'outcome', id: 'provision-outcome', hidden: true });
      const question = el('div', { class: 'question', id: 'provision-question', hidden: true });
      const log = el('pre', { class: 'log mono', id: 'provision-log' });
      setupNode.replaceWith(el('div', { class: 'provision-run' },
        el('div', { class: 'run-head' }, stage, clock), outcome, question, log));
      state.clock = setInterval(() => { clock.textContent = elapsed(started); }, 1000);

      function showQuestion(prompt) {
        if (prompt === null || prompt === undefined) {
          question.hidden = true;
          question.replaceChildren();
          delete question.dataset.prompt;
          return;
        }
        if (question.dataset.prompt === prompt) return;
        question.dataset.prompt = prompt;
        const [host, ...rest] = String(prompt).split('\n');
        const answer = (trust) => Quolt.run(async () => {
          const view = await Quolt.postJson(`/api/jobs/${jobId}/answer`, { trust });
          show(view);
        }, question.querySelector('.error'));
        question.replaceChildren(
          el('p', { class: 'q-title', text: 'Новый SSH-сервер: проверьте отпечаток ключа в консоли VPS' }),
          host && el('p', { class: 'mono fingerprint', text: clean(host) }),
          el('p', { text: clean(rest.join(' ')) }),
          el('p', { class: 'error', role: 'alert' }),
          el('div', { class: 'actions' },
            el('button', { type: 'button', class: 'primary', id: 'provision-trust', text: 'Доверять ключу', on: { click: () => answer(true) } }),
            el('button', { type: 'button', class: 'danger', id: 'provision-refuse', text: 'Отклонить', on: { click: () => answer(false) } })));
        question.hidden = false;
      }

      function show(view) {
        const lines = Array.isArray(view.logs) ? view.logs.map(clean) : [];
        const text = lines.join('\n');
        if (text !== state.lastLog) {
          // One text node for the whole log: a poll costs one layout, however many lines came.
          const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 24;
          log.textContent = text;
          state.lastLog = text;
          if (atBottom) log.scrollTop = log.scrollHeight;
        }
        const running = view.status === 'running';
        if (running) {
          const last = lines.filter((line) => line.trim()).pop();
          stage.textContent = last ? last.trim() : 'Запуск…';
          showQuestion(view.prompt);
          return true;
        }
        showQuestion(null);
        clearInterval(state.clock);
        const success = view.status === 'success';
        stage.textContent = success ? 'Настройка завершена' : 'Настройка не удалась';
        outcome.className = 'outcome ' + (success ? 'ok' : 'bad');
        outcome.textContent = success
          ? `Пара «${target.name}» настроена.`
          : (lines.length ? lines[lines.length - 1] : 'Настройка прервалась.');
        outcome.hidden = false;
        return false;
      }

      async function poll() {
        if (state.stopped) return;
        let again = true;
        try {
          again = show(await Quolt.getJson(`/api/jobs/${jobId}`));
        } catch (failure) {
          if (failure instanceof Quolt.ApiError && failure.status === 401) return;
        }
        if (again && !state.stopped) state.timer = setTimeout(poll, pollMs);
      }
      poll();
    }
  }

  Quolt.addDeploymentAction({ label: 'Настроить серверы', run: open });

  return {
    id: 'provision',
    title: 'Настройка серверов',
    mount(node) {
      body = node;
      close();
    },
  };
})());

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

// ---- the toolbar: import, export, QR code of any text

(() => {
  const { $ } = Quolt;
  const maxBytes = 4194304;

  $('export-button').addEventListener('click', () => Quolt.run(async () => {
    const text = await (await Quolt.api('GET', '/api/export')).text();
    Quolt.saveFile('QuoltVPN.qvp.json', JSON.stringify(JSON.parse(text), null, 2), 'application/json');
    Quolt.notify('Конфигурация сохранена в файл QuoltVPN.qvp.json. В нём закрытые ключи: храните его надёжно.');
  }));

  $('import-button').addEventListener('click', () => $('import-file').click());
  $('import-file').addEventListener('change', () => Quolt.run(async () => {
    const file = $('import-file').files[0];
    $('import-file').value = '';
    if (!file) return;
    if (file.size > maxBytes) {
      Quolt.fail('Файл больше 4 МиБ — это не конфигурация QuoltVPN.');
      return;
    }
    const text = await file.text();
    try {
      JSON.parse(text);
    } catch {
      Quolt.fail('В файле не JSON — это не конфигурация QuoltVPN.');
      return;
    }
    if (!window.confirm('Импорт заменит всю конфигурацию: профили и пары серверов. Продолжить?')) return;
    await Quolt.postJson('/api/import', text);
    await Quolt.refresh();
    Quolt.notify(`Конфигурация из файла ${file.name} импортирована.`);
  }));

  const dialog = $('qr-text-dialog');
  $('qr-text-button').addEventListener('click', () => {
    $('qr-text-error').textContent = '';
    dialog.showModal();
    $('qr-text').focus();
  });
  $('qr-text-cancel').addEventListener('click', () => dialog.close());
  $('qr-text-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const text = $('qr-text').value;
    if (!text) {
      $('qr-text-error').textContent = 'Введите текст.';
      return;
    }
    dialog.close();
    Quolt.showQr(text, 'QR-код');
  });
})();

Quolt.start();
