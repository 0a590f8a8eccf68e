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
