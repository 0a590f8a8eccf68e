// ---- section: Happ subscriptions of the pair whose devices are open. A subscription is one link
// the Happ app reads its devices' links from. The service gives the link once and keeps only a
// hash of its token: the page shows it until the owner is done with it and keeps no copy after.

Quolt.addSection((() => {
  const { el } = Quolt;
  const maxNames = 128;
  const tokenPattern = /^[A-Za-z0-9_-]{43}$/;

  let section;
  let pair = null;
  let choices;
  let createForm;
  let problem;
  let result;
  let linkField;
  let qrImage;
  let qrUrl = null;
  let revokeForm;
  let working = false;
  let visit = 0;

  // ---- the Happ devices to choose from

  function showChoices(devices) {
    const box = createForm.querySelector('.choices');
    const happ = (devices || []).filter((d) => d.kind === 'happ');
    const checked = new Set([...box.querySelectorAll('input:checked')].map((input) => input.value));
    if (devices === null) {
      box.replaceChildren(el('p', { class: 'hint', text: 'Список устройств ещё не прочитан с сервера.' }));
    } else if (!happ.length) {
      box.replaceChildren(el('p', { class: 'hint', text: 'У пары нет устройств Happ: добавьте устройство типа Happ в разделе «Устройства».' }));
    } else {
      box.replaceChildren(...happ.map((device) => el('label', { class: 'choice' },
        el('input', { type: 'checkbox', name: 'names', value: String(device.name), checked: checked.has(String(device.name)) }),
        ` ${device.name}`,
        !device.enabled && el('span', { class: 'muted', text: ' (выключено)' }))));
    }
    createForm.querySelector('button[type=submit]').disabled = !happ.length;
  }

  // ---- making one: the link is shown once, with its QR code and a warning

  async function create(event) {
    event.preventDefault();
    if (working || !pair) return;
    const error = createForm.querySelector('.form-error');
    const names = [...createForm.querySelectorAll('input[name=names]:checked')].map((input) => input.value);
    error.textContent = '';
    if (!names.length) {
      error.textContent = 'Отметьте хотя бы одно устройство Happ.';
      return;
    }
    if (names.length > maxNames) {
      error.textContent = `В одной подписке — не больше ${maxNames} устройств.`;
      return;
    }
    const shown = pair;
    const mine = visit;
    working = true;
    document.body.classList.add('busy');
    try {
      const reply = await Agent.withPassword(shown, () => Quolt.postJson('/api/subscriptions', { names, id: shown.id }));
      if (mine !== visit) return;
      Agent.hide(problem);
      await showLink(window.location.origin + reply.path);
      for (const input of createForm.querySelectorAll('input[name=names]')) input.checked = false;
    } catch (failure) {
      if (mine === visit) {
        Agent.show(problem, failure, shown, {
          again: () => createForm.requestSubmit(),
          refresh: Devices.reload,
          refused: {
            404: 'Одного из отмеченных устройств на сервере уже нет. Обновите список устройств.',
            409: 'Сервер не смог выдать ссылки этих устройств: вход Happ не установлен. Запустите настройку серверов пары с Happ.',
          },
        });
      }
    } finally {
      working = false;
      document.body.classList.remove('busy');
    }
  }

  async function showLink(link) {
    forgetLink();
    linkField.value = link;
    result.hidden = false;
    linkField.focus();
    linkField.select();
    const code = result.querySelector('.qr-error');
    code.textContent = '';
    await Quolt.run(async () => {
      const image = await (await Quolt.api('POST', '/api/qr', { text: link })).blob();
      if (linkField.value !== link) return;
      qrUrl = URL.createObjectURL(image);
      qrImage.src = qrUrl;
      qrImage.hidden = false;
    }, code);
  }

  // The link leaves the page: the field, the image and its blob: URL.
  function forgetLink() {
    linkField.value = '';
    qrImage.hidden = true;
    qrImage.removeAttribute('src');
    if (qrUrl) URL.revokeObjectURL(qrUrl);
    qrUrl = null;
    result.hidden = true;
  }

  async function copyLink() {
    const text = linkField.value;
    if (!text) return;
    try {
      if (!window.isSecureContext || !navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(text);
    } catch {
      // A page served over plain HTTP to another machine has no clipboard API: the browser's own
      // copy of the selected field still works.
      linkField.focus();
      linkField.select();
      if (!document.execCommand('copy')) {
        Quolt.fail('Не удалось скопировать: выделите ссылку и скопируйте её вручную.');
        return;
      }
    }
    Quolt.notify('Ссылка подписки скопирована.');
  }

  // ---- revoking: by the link or by its token

  // The 43-character token of a pasted link (…/sub/<token>) or the token itself; null otherwise.
  function tokenOf(text) {
    const value = text.trim();
    if (tokenPattern.test(value)) return value;
    const match = /\/sub\/([A-Za-z0-9_-]{43})(?![A-Za-z0-9_-])/.exec(value);
    return match ? match[1] : null;
  }

  async function revoke(event) {
    event.preventDefault();
    if (working) return;
    const input = revokeForm.elements.namedItem('token');
    const error = revokeForm.querySelector('.form-error');
    const token = tokenOf(input.value);
    error.textContent = '';
    input.setAttribute('aria-invalid', token ? 'false' : 'true');
    if (!token) {
      error.textContent = 'Вставьте ссылку подписки (…/sub/ и 43 знака) или сам токен из 43 латинских букв, цифр, «_» и «-».';
      input.focus();
      return;
    }
    if (!window.confirm('Отозвать подписку? Приложение Happ с этой ссылкой больше не получит ключи; устройства останутся.')) return;
    working = true;
    document.body.classList.add('busy');
    try {
      await Quolt.postJson('/api/subscriptions/revoke', { token });
      input.value = '';
      Quolt.notify('Подписка отозвана: ссылка больше не работает.');
    } catch (failure) {
      if (!(failure instanceof Quolt.ApiError && failure.status === 401)) error.textContent = Agent.explain(failure).text;
    } finally {
      working = false;
      document.body.classList.remove('busy');
    }
  }

  // ---- the section

  function mountCreate() {
    createForm = el('form', { class: 'subscription-form', novalidate: true },
      el('fieldset', {},
        el('legend', { text: 'Устройства Happ в подписке' }),
        el('div', { class: 'choices' })),
      el('p', { class: 'form-error error', role: 'alert' }),
      el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'primary', text: 'Создать подписку' })));
    createForm.addEventListener('submit', create);
    linkField = el('input', { id: 'subscription-link', type: 'text', readonly: true, spellcheck: 'false', autocomplete: 'off', 'aria-describedby': 'subscription-warning' });
    qrImage = el('img', { id: 'subscription-qr', alt: 'QR-код ссылки подписки', hidden: true });
    result = el('div', { class: 'subscription-result', id: 'subscription-result', hidden: true },
      el('p', { class: 'warning', id: 'subscription-warning', role: 'alert', text: 'Ссылка показывается только сейчас. Скопируйте её в Happ или отсканируйте код: потом её нельзя будет посмотреть снова — только отозвать.' }),
      el('label', { for: 'subscription-link', text: 'Ссылка подписки для Happ' }),
      el('div', { class: 'copy-row' }, linkField,
        el('button', { type: 'button', id: 'subscription-copy', text: 'Копировать', on: { click: copyLink } })),
      qrImage,
      el('p', { class: 'qr-error error', role: 'alert' }),
      el('div', { class: 'actions' }, el('button', { type: 'button', id: 'subscription-done', text: 'Готово, ссылка сохранена', on: { click: forgetLink } })));
  }

  function mountRevoke() {
    revokeForm = el('form', { class: 'subscription-revoke', novalidate: true, autocomplete: 'off' },
      el('h3', { text: 'Отозвать подписку' }),
      el('div', { class: 'field' },
        el('label', { for: 'subscription-token', text: 'Ссылка подписки или её токен' }),
        el('input', { id: 'subscription-token', name: 'token', type: 'text', autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off' })),
      el('p', { class: 'form-error error', role: 'alert' }),
      el('div', { class: 'actions' }, el('button', { type: 'submit', class: 'danger', text: 'Отозвать подписку' })));
    revokeForm.addEventListener('submit', revoke);
  }

  return {
    id: 'subscriptions',
    title: 'Подписки Happ',
    mount(body) {
      section = body.parentElement;
      section.hidden = true;
      mountCreate();
      mountRevoke();
      problem = el('div', { class: 'problem', id: 'subscriptions-problem', role: 'alert', hidden: true });
      body.append(
        el('p', { class: 'hint', text: 'Подписка — одна ссылка, по которой приложение Happ получает ключи выбранных устройств этой пары.' }),
        createForm, problem, result, revokeForm);
      Devices.listen((shown, devices) => {
        if (!shown || !pair || shown.id !== pair.id) {
          visit += 1;
          forgetLink();
          Agent.hide(problem);
          createForm.querySelector('.form-error').textContent = '';
          createForm.querySelector('.choices').replaceChildren();
        }
        pair = shown;
        section.hidden = !shown;
        if (shown) showChoices(devices);
      });
    },
  };
})());
