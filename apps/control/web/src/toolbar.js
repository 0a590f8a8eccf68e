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
