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
      actions.append(el('button', { type: 'button', class: ['quiet', action.class].filter(Boolean).join(' '), text: action.label, on: { click: () => action.run(deployment) } }));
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
