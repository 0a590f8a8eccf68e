// ---- section: the devices of one pair, as the panel on its entry server has them: the server's
// state at a glance, the device list, new devices, switching off, revoking, profiles and QR codes.
// Nothing polls: every look at the server is an SSH channel, so the list is read when the screen
// opens, after each change and when the owner asks.

const Devices = (() => {
  const { el } = Quolt;
  const kinds = { awg: 'AmneziaWG', wg: 'WireGuard', happ: 'Happ' };
  const namePattern = /^[A-Za-z][A-Za-z0-9_-]{0,31}$/;
  const listeners = [];

  let section;
  let title;
  let problem;
  let statusList;
  let list;
  let reading;
  let form;
  let pair = null;  // the deployment shown
  let devices = null;  // its last device list, as the panel sent it
  let loads = 0;  // answers of a load that a newer one overtook are dropped
  let working = false;

  // ---- plain-Russian numbers and times
  function plural(n, one, few, many) {
    const m10 = n % 10;
    const m100 = n % 100;
    if (m10 === 1 && m100 !== 11) return one;
    if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
    return many;
  }
  const count = (n, one, few, many) => `${n.toLocaleString('ru-RU')} ${plural(n, one, few, many)}`;

  function duration(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60) return `${s} с`;
    if (s < 3600) return `${Math.floor(s / 60)} мин`;
    if (s < 86400) return `${Math.floor(s / 3600)} ч ${Math.floor((s % 3600) / 60)} мин`;
    return `${count(Math.floor(s / 86400), 'день', 'дня', 'дней')} ${Math.floor((s % 86400) / 3600)} ч`;
  }
  const ago = (seconds) => (seconds < 10 ? 'только что' : `${duration(seconds)} назад`);

  function size(bytes) {
    const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
    let value = Math.max(0, Number(bytes) || 0);
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    const digits = unit === 0 || value >= 10 ? 0 : 1;
    return `${value.toLocaleString('ru-RU', { maximumFractionDigits: digits })} ${units[unit]}`;
  }

  const serviceStates = { active: 'запущена', inactive: 'остановлена', failed: 'сбой', activating: 'запускается', deactivating: 'останавливается' };

  // ---- the state at a glance

  function tile(titleText, value, state, detail) {
    return el('li', { class: 'stat ' + state },
      el('span', { class: 'stat-title', text: titleText }),
      el('span', { class: 'stat-value', text: value }),
      detail && el('span', { class: 'stat-detail', text: detail }));
  }

  function linkTile(link) {
    const name = 'Связь с выходным сервером';
    if (link.kind === 'awg') {
      const handshake = link.handshake_age === null ? 'рукопожатий не было' : `рукопожатие ${ago(link.handshake_age)}`;
      return tile(name, link.up ? 'работает' : 'нет связи', link.up ? 'good' : 'bad', `AmneziaWG · ${handshake}`);
    }
    if (link.kind === 'ssh') {
      return tile(name, link.up ? 'работает' : 'нет связи', link.up ? 'good' : 'bad',
        `SSH-туннель · служба ${serviceStates[link.service] || 'в неизвестном состоянии'}`);
    }
    return tile(name, 'не настроена', 'off', 'запустите настройку серверов пары');
  }

  function listTile(ipList) {
    const name = 'Список российских сетей';
    if (!ipList) return tile(name, 'нет списка', 'bad', 'маршрутизация не знает, что направлять напрямую');
    if (ipList.networks === null) return tile(name, 'файл повреждён', 'bad', `обновлён ${ago(ipList.age)}`);
    // The server renews it every day: a list older than two days missed its updates.
    const stale = ipList.age > 2 * 86400;
    return tile(name, count(ipList.networks, 'сеть', 'сети', 'сетей'), stale ? 'warn' : 'good',
      `обновлён ${ago(ipList.age)}${stale ? ' — давно не обновлялся' : ''}`);
  }

  function ingressTile(kind, info, detail) {
    const name = `Вход ${kinds[kind]}`;
    if (!info.present) return tile(name, 'не установлен', 'off');
    return tile(name, info.running ? 'работает' : 'остановлен', info.running ? 'good' : 'bad', detail);
  }

  function showStatus(status) {
    const ingresses = status.ingresses;
    const tiles = [
      linkTile(status.link),
      listTile(status.ip_list),
      ingressTile('awg', ingresses.awg),
      ingressTile('wg', ingresses.wg, ingresses.wg.present ? `UDP ${ingresses.wg.port}` : null),
      ingressTile('happ', ingresses.happ, ingresses.happ.present ? `TCP ${ingresses.happ.port} · ${ingresses.happ.sni}` : null),
      tile('Маршрутизация', status.routing.ok ? 'в порядке' : 'сбой', status.routing.ok ? 'good' : 'bad',
        status.routing.timer === 'active' ? 'проверяется каждую минуту' : 'проверка выключена'),
      tile('Устройства', String(status.devices.total), 'plain', `включено ${status.devices.enabled}`),
    ];
    if (status.uptime !== null) tiles.push(tile('Сервер работает', duration(status.uptime), 'plain'));
    statusList.replaceChildren(...tiles);
    statusList.hidden = false;
    form.hidden = false;

    // New devices only of the kinds whose ingress can make them.
    const select = form.elements.namedItem('kind');
    const chosen = select.value;
    const offered = ['awg', 'wg', 'happ'].filter((kind) => ingresses[kind] && ingresses[kind].can_create);
    select.replaceChildren(...offered.map((kind) => el('option', { value: kind, text: kinds[kind] })));
    if (offered.includes(chosen)) select.value = chosen;
    const none = offered.length === 0;
    select.disabled = none;
    form.querySelector('button[type=submit]').disabled = none;
    form.querySelector('.kind-note').textContent = none
      ? 'На входном сервере нет ни одного входа, для которого можно создать устройство: настройте серверы пары.'
      : '';
  }

  // ---- the device list

  function describe(device, now) {
    const name = String(device.name);
    const kind = kinds[device.kind] || String(device.kind);
    let handshake;
    if (device.kind === 'happ') handshake = 'Happ не сообщает о подключениях';
    else if (device.handshake) handshake = `подключалось ${ago(now - device.handshake)}`;
    else handshake = 'ещё не подключалось';
    const facts = el('div', { class: 'device-facts' },
      device.address && el('span', { class: 'mono', text: String(device.address) }),
      el('span', { text: handshake }),
      device.rx !== null && device.tx !== null && el('span', {
        text: `↓ ${size(device.tx)} · ↑ ${size(device.rx)}`,
        title: 'получено устройством · отправлено устройством',
        'aria-label': `получено устройством ${size(device.tx)}, отправлено устройством ${size(device.rx)}`,
      }));
    const act = (label, cls, fn, aria) => el('button', { type: 'button', class: cls, text: label, 'aria-label': aria, on: { click: () => fn(device) } });
    const actions = el('div', { class: 'actions device-actions' },
      act('Профиль', 'download', download, `Скачать профиль ${name}`),
      act('QR-код', 'qr', showQr, `QR-код устройства ${name}`),
      act(device.enabled ? 'Выключить' : 'Включить', 'toggle', toggle, `${device.enabled ? 'Выключить' : 'Включить'} ${name}`),
      act('Отозвать', 'revoke danger', revoke, `Отозвать ${name}`));
    return el('li', { class: 'device' + (device.enabled ? '' : ' off'), dataset: { name, kind: String(device.kind) } },
      el('div', { class: 'device-head' },
        el('span', { class: 'name', text: name }),
        el('span', { class: 'tag', text: kind }),
        el('span', { class: 'badge state ' + (device.enabled ? 'on' : 'off'), text: device.enabled ? 'включено' : 'выключено' }),
        device.broken && el('span', { class: 'badge broken', text: 'профиль на сервере повреждён' })),
      facts, actions);
  }

  function showDevices(reply) {
    devices = Array.isArray(reply.devices) ? reply.devices.filter((d) => d && typeof d === 'object') : [];
    list.replaceChildren(...devices.map((device) => describe(device, reply.now)));
    if (!devices.length) list.append(el('li', { class: 'empty', text: 'Устройств пока нет: добавьте первое ниже.' }));
    list.hidden = false;
    tell();
  }

  function tell() {
    for (const listener of listeners) listener(pair, devices);
  }

  // ---- loading and changes. `visit` counts the openings and closings of the screen: an answer
  // that comes after the owner moved on is dropped.

  let visit = 0;

  async function load() {
    if (!pair) return;
    const shown = pair;
    const mine = visit;
    const ticket = ++loads;
    const current = () => ticket === loads && mine === visit;
    section.setAttribute('aria-busy', 'true');
    reading.hidden = false;
    document.body.classList.add('busy');
    try {
      // One after the other: both go over the same SSH connection, and a refused login is then
      // met once, not twice.
      const status = await (await Agent.call(shown, 'GET', '/api/status')).json();
      if (!current()) return;
      const reply = await (await Agent.call(shown, 'GET', '/api/devices')).json();
      if (!current()) return;
      Agent.hide(problem);
      showStatus(status);
      showDevices(reply);
    } catch (error) {
      if (current()) Agent.show(problem, error, shown, { again: load, refresh: load });
    } finally {
      if (current()) {
        section.removeAttribute('aria-busy');
        reading.hidden = true;
      }
      document.body.classList.remove('busy');
    }
  }

  // Runs one of the owner's actions on the shown pair, one at a time. A failure is explained in
  // place, with `again` as the way to try once more. Returns what the work returned, or undefined.
  async function act(work, again) {
    if (working || !pair) return undefined;
    working = true;
    const shown = pair;
    const mine = visit;
    document.body.classList.add('busy');
    try {
      const result = await work(shown);
      if (mine !== visit) return undefined;
      Agent.hide(problem);
      return result;
    } catch (error) {
      if (mine === visit) Agent.show(problem, error, shown, { again, refresh: load });
      return undefined;
    } finally {
      working = false;
      document.body.classList.remove('busy');
    }
  }

  // A change of the device store: told in the message line, then the list is read again.
  async function change(work) {
    const done = await act(work, () => change(work));
    if (done === undefined) return;
    Quolt.notify(done);
    await load();
  }

  function add(event) {
    event.preventDefault();
    const input = form.elements.namedItem('name');
    const kind = form.elements.namedItem('kind').value;
    const name = input.value.trim();
    const error = form.querySelector('.field-error');
    const wrong = !namePattern.test(name);
    error.textContent = wrong ? 'Имя: латинская буква, затем до 31 латинской буквы, цифры, «_» или «-». Например, phone или laptop-2.' : '';
    input.setAttribute('aria-invalid', wrong ? 'true' : 'false');
    if (wrong) {
      input.focus();
      return;
    }
    change(async (shown) => {
      const device = await (await Agent.call(shown, 'POST', '/api/update', { name, kind })).json();
      input.value = '';
      return device.new
        ? `Устройство «${name}» (${kinds[kind]}) добавлено.`
        : `Устройство «${name}» (${kinds[kind]}) уже было — новое не создано.`;
    });
  }

  function toggle(device) {
    const enabled = !device.enabled;
    change(async (shown) => {
      await Agent.call(shown, 'POST', '/api/update', { name: device.name, enabled });
      return `Устройство «${device.name}» ${enabled ? 'включено' : 'выключено'}.`;
    });
  }

  function revoke(device) {
    if (working) return;
    const question = `Отозвать устройство «${device.name}» (${kinds[device.kind] || device.kind})? `
      + 'Его профиль перестанет работать навсегда; чтобы подключить это устройство снова, понадобится новый профиль.';
    if (!window.confirm(question)) return;
    change(async (shown) => {
      await Agent.call(shown, 'POST', '/api/revoke', { name: device.name });
      return `Устройство «${device.name}» отозвано.`;
    });
  }

  const profilePath = (device, part) => `/api/profile/${encodeURIComponent(device.name)}/${part}`;

  // awg and wg: the tunnel profile as <name>.conf; happ: its link as <name>.txt.
  async function download(device) {
    const text = await act(async (shown) => (await Agent.call(shown, 'GET', profilePath(device, 'conf'))).text(),
      () => download(device));
    if (typeof text === 'string') Quolt.saveFile(device.name + (device.kind === 'happ' ? '.txt' : '.conf'), text, 'text/plain');
  }

  async function showQr(device) {
    const image = await act(async (shown) => (await Agent.call(shown, 'GET', profilePath(device, 'qr'))).blob(),
      () => showQr(device));
    if (image) Quolt.showQrImage(image, `QR-код устройства «${device.name}» (${kinds[device.kind] || device.kind})`);
  }

  // ---- opening and closing the screen

  function open(deployment) {
    pair = deployment;
    devices = null;
    visit += 1;
    section.hidden = false;
    title.textContent = `Пара «${deployment.name}» · входной сервер ${deployment.entry}`;
    Agent.hide(problem);
    statusList.replaceChildren();
    statusList.hidden = true;
    list.replaceChildren();
    list.hidden = true;
    form.reset();
    form.hidden = true;
    form.querySelector('.field-error').textContent = '';
    form.elements.namedItem('kind').replaceChildren();
    tell();
    section.scrollIntoView({ block: 'start' });
    load();
  }

  function close() {
    pair = null;
    devices = null;
    visit += 1;
    section.hidden = true;
    tell();
  }

  function makeForm() {
    const made = el('form', { class: 'device-add', novalidate: true, autocomplete: 'off' },
      el('h3', { text: 'Новое устройство' }),
      el('div', { class: 'grid' },
        el('div', { class: 'field', dataset: { field: 'name' } },
          el('label', { for: 'device-name', text: 'Имя (латиница, например phone)' }),
          el('input', { id: 'device-name', name: 'name', maxlength: 32, autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off', 'aria-describedby': 'device-name-error' }),
          el('p', { class: 'field-error', id: 'device-name-error', role: 'alert' })),
        el('div', { class: 'field', dataset: { field: 'kind' } },
          el('label', { for: 'device-kind', text: 'Тип' }),
          el('select', { id: 'device-kind', name: 'kind', 'aria-describedby': 'device-kind-note' }),
          el('p', { class: 'hint kind-note', id: 'device-kind-note' }))),
      el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'primary', text: 'Добавить устройство' })));
    made.addEventListener('submit', add);
    return made;
  }

  Quolt.addSection({
    id: 'devices',
    title: 'Устройства',
    mount(body, head) {
      section = body.parentElement;
      section.hidden = true;
      head.append(el('div', { class: 'actions head-actions' },
        el('button', { type: 'button', id: 'devices-refresh', text: 'Обновить', on: { click: load } }),
        el('button', { type: 'button', id: 'devices-close', class: 'quiet', text: 'Закрыть', on: { click: close } })));
      title = el('h3', { id: 'devices-pair' });
      problem = el('div', { class: 'problem', id: 'devices-problem', role: 'alert', hidden: true });
      reading = el('p', { class: 'hint reading', id: 'devices-reading', role: 'status', text: 'Читаю данные с входного сервера…', hidden: true });
      statusList = el('ul', { class: 'status', id: 'device-status', 'aria-label': 'Состояние входного сервера', hidden: true });
      list = el('ul', { class: 'device-list', id: 'device-list', 'aria-label': 'Устройства', hidden: true });
      form = makeForm();
      body.append(title, reading, problem, statusList, list, form);
      Quolt.addDeploymentAction({ label: 'Устройства', class: 'devices', run: open });
    },
    update(config) {
      if (!pair) return;
      const current = (config.deployments || []).find((d) => d && d.id === pair.id);
      if (!current) {
        close();
        return;
      }
      pair = current;
      title.textContent = `Пара «${current.name}» · входной сервер ${current.entry}`;
    },
  });

  // `listener(pair, devices)` runs whenever the screen opens, closes or reads the list again;
  // devices is null until the list came. `reload` reads it again.
  return { listen: (listener) => listeners.push(listener), reload: load };
})();
