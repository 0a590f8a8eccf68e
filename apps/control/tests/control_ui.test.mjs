// The control service's web UI in real headless Chromium against the real program, installed into a
// temporary prefix: sign in, create, replace and edit deployments, a validation error, export and
// import, QR codes, release links. The page must cause no Content-Security-Policy violation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TOKEN, artifactsFolder, freePort, install, launchBrowser, shownQr, startService, watchPage } from './ui_support.mjs';

const WG_PROFILE = '[Interface]\nPrivateKey = dg7CbZcXyRieQNketx6NkQWQOAQbvTK3lKu2gaGS8ho=\nAddress = 10.8.0.2/32\n'
  + '[Peer]\nPublicKey = JwBB7tKwWOFY5OdEr2TjluvDDS0jliKeAQLOY6N0hwE=\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0\n';

// The program with one release archive beside it.
function installWithRelease(work) {
  const prefix = install(work);
  const downloads = path.join(prefix, 'share', 'quoltvpn', 'downloads');
  mkdirSync(downloads, { recursive: true });
  writeFileSync(path.join(downloads, 'QuoltVPN-Linux.tar.gz'), 'archive bytes');
  return path.join(prefix, 'bin', 'quoltvpn-control');
}

test('owner manages deployments and the configuration in the control UI', { timeout: 180000 }, async () => {
  const work = mkdtempSync(path.join(tmpdir(), 'quolt-control-ui-'));
  const artifacts = artifactsFolder(work);
  const port = await freePort();
  const service = await startService(installWithRelease(work), path.join(work, 'control'), port);
  const url = `http://127.0.0.1:${port}/`;
  const api = async (route, init = {}) => {
    const response = await fetch(url.slice(0, -1) + route, { ...init, headers: { Authorization: 'Bearer ' + TOKEN, ...(init.headers || {}) } });
    return response.json();
  };
  const context = await launchBrowser(path.join(work, 'profile'), { acceptDownloads: true });
  try {
    const page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(20000);
    const { problems, refused } = watchPage(page, url);
    // Every private key leaves only through the export button.
    let exports = 0;
    page.on('request', (r) => { if (r.url() === url + 'api/export') exports += 1; });

    // Without a token the page asks for one; a wrong one is refused with the service's text.
    await page.goto(url);
    await page.fill('#token', 'wrong-token-wrong-token-wrong-token-00');
    await page.click('#login-form button');
    await page.waitForSelector('#login-error:has-text("Введите токен владельца")');
    // With the token in the fragment, as the desktop opens it, the page starts at once; the
    // token leaves the address bar and stays with the tab, which a reload keeps signed in.
    await page.goto(`${url}#token=${encodeURIComponent(TOKEN)}`);
    await page.reload();
    await page.waitForSelector('#deployments .empty');
    assert.equal(page.url(), url);
    assert.equal(await page.evaluate(() => window.sessionStorage.getItem('quolt-owner-token')), TOKEN);
    await page.reload();
    await page.waitForSelector('#deployments .empty');
    assert.equal(await page.isVisible('#login'), false);
    assert.match(await page.textContent('#mode'), /отдельный сервис/);

    // The release that exists is offered; the others are not.
    await page.waitForSelector('#downloads a');
    assert.deepEqual(await page.$$eval('#downloads a', (links) => links.map((a) => a.getAttribute('href'))),
      ['/downloads/QuoltVPN-Linux.tar.gz']);

    // A new deployment: defaults filled in; a private entry address is refused in place.
    await page.click('#add-deployment');
    const form = '#section-deployments form';
    assert.equal(await page.inputValue(`${form} [name=entry_udp_port]`), '51820');
    assert.equal(await page.inputValue(`${form} [name=happ_sni]`), 'www.microsoft.com');
    assert.equal(await page.isChecked(`${form} [name=wireguard]`), true);
    await page.fill(`${form} [name=name]`, 'Дача');
    await page.fill(`${form} [name=entry]`, '10.0.0.1');
    await page.fill(`${form} [name=exit]`, '8.8.8.8');
    await page.fill(`${form} [name=wg_port]`, '70000');
    await page.click(`${form} button[type=submit]`);
    await page.waitForSelector(`${form} [data-field=entry] .field-error:has-text("публичный")`);
    assert.match(await page.textContent(`${form} [data-field=wg_port] .field-error`), /от 1 до 65535/);
    assert.deepEqual((await api('/api/config')).deployments, []);
    await page.fill(`${form} [name=entry]`, '9.9.9.9');
    await page.fill(`${form} [name=wg_port]`, '51900');
    // Two clicks in a row save once.
    await page.$eval(`${form} button[type=submit]`, (button) => { button.click(); button.click(); });
    await page.waitForSelector('li.deployment h3:has-text("Дача")');
    assert.equal((await api('/api/export')).deployments.length, 1);

    await page.click('#add-deployment');
    await page.fill(`${form} [name=id]`, 'office');
    await page.fill(`${form} [name=entry]`, '1.1.1.1');
    await page.fill(`${form} [name=exit]`, '8.8.4.4');
    await page.selectOption(`${form} [name=link]`, 'ssh');
    await page.click(`${form} button[type=submit]`);
    await page.waitForSelector('li.deployment[data-id="office"]');
    let stored = (await api('/api/export')).deployments;
    assert.equal(stored.length, 2);
    assert.equal(stored[0].name, 'Дача');
    assert.match(stored[0].id, /^[0-9a-f]{12}$/);
    assert.equal(stored[0].wg_port, 51900);
    assert.equal(stored[1].link, 'ssh');

    // A new pair under a taken identifier replaces the stored one only when the owner agrees.
    await page.click('#add-deployment');
    await page.fill(`${form} [name=id]`, 'office');
    await page.fill(`${form} [name=entry]`, '1.0.0.1');
    await page.fill(`${form} [name=exit]`, '8.8.4.4');
    const asked = [];
    page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
    await page.click(`${form} button[type=submit]`);
    await page.waitForSelector(`${form} .form-error:has-text("не сохранена")`);
    assert.match(asked[0], /«office»/);
    assert.deepEqual((await api('/api/export')).deployments, stored);
    page.once('dialog', (d) => d.accept());
    await page.click(`${form} button[type=submit]`);
    await page.waitForSelector('li.deployment[data-id="office"]:has-text("1.0.0.1")');
    stored = (await api('/api/export')).deployments;
    assert.deepEqual(stored.map((d) => [d.id, d.entry, d.link]), [[stored[0].id, '9.9.9.9', 'awg'], ['office', '1.0.0.1', 'awg']]);

    // Editing keeps the identifier and moves the deployment to the end.
    const dacha = stored[0].id;
    await page.click(`li.deployment[data-id="${dacha}"] button.edit`);
    assert.equal(await page.getAttribute(`${form} [name=id]`, 'readonly'), '');
    await page.fill(`${form} [name=exit_ssh_port]`, '2222');
    await page.check(`${form} [name=happ]`);
    await page.click(`${form} button[type=submit]`);
    await page.waitForSelector(`li.deployment[data-id="${dacha}"]:has-text("SSH 2222")`);
    stored = (await api('/api/export')).deployments;
    assert.deepEqual(stored.map((d) => d.id), ['office', dacha]);
    assert.equal(stored[1].exit_ssh_port, 2222);
    assert.equal(stored[1].happ, true);
    assert.deepEqual(await page.$$eval('li.deployment', (cards) => cards.map((c) => c.dataset.id)), ['office', dacha]);
    await page.screenshot({ path: path.join(artifacts, 'control-main.png'), fullPage: true });

    // Export: the whole configuration, as the service has it.
    const [exported] = await Promise.all([page.waitForEvent('download'), page.click('#export-button')]);
    assert.equal(exported.suggestedFilename(), 'QuoltVPN.qvp.json');
    assert.deepEqual(JSON.parse(readFileSync(await exported.path(), 'utf8')), await api('/api/export'));

    // Import: a file the service refuses shows its text and changes nothing; a valid one
    // replaces the configuration once confirmed.
    const before = await api('/api/export');
    page.on('dialog', (d) => d.accept());
    await page.setInputFiles('#import-file', { name: 'broken.json', mimeType: 'application/json', buffer: Buffer.from('{"version": 7}') });
    await page.waitForSelector('#message:has-text("Проверьте поля, подключение и выбранную конфигурацию")');
    assert.deepEqual(await api('/api/export'), before);
    const bundle = {
      version: 1,
      profiles: [{ name: 'Ноутбук', config: WG_PROFILE }],
      deployments: [{ id: 'imported', name: 'Из файла', entry: '8.8.8.8', exit: '1.1.1.1' }],
    };
    await page.setInputFiles('#import-file', { name: 'QuoltVPN.qvp.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(bundle)) });
    await page.waitForSelector('li.deployment[data-id="imported"]');
    assert.equal(await page.locator('li.deployment').count(), 1);
    await page.waitForSelector('#profiles li.row:has-text("Ноутбук")');
    const now = await api('/api/export');
    assert.deepEqual(now.deployments.map((d) => d.id), ['imported']);
    assert.equal(now.profiles[0].config, WG_PROFILE);

    // QR codes through a blob: URL, of a profile's text and of a link.
    assert.equal(await page.locator('#profiles button').count(), 0);
    await page.click('#qr-text-button');
    await page.fill('#qr-text', WG_PROFILE);
    await page.click('#qr-text-show');
    await page.waitForSelector('#qr-dialog[open]');
    assert.equal(await shownQr(page, path.join(work, 'profile.png')), WG_PROFILE);
    await page.screenshot({ path: path.join(artifacts, 'control-qr.png') });
    await page.click('#qr-close');
    const link = 'vless://0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0@198.51.100.9:443?security=reality#Дом';
    await page.click('#qr-text-button');
    await page.fill('#qr-text', link);
    await page.click('#qr-text-show');
    await page.waitForSelector('#qr-dialog[open]');
    assert.equal(await shownQr(page, path.join(work, 'text.png')), link);
    // A text that fits no symbol: the service's text in the dialog.
    await page.click('#qr-close');
    await page.click('#qr-text-button');
    await page.fill('#qr-text', 'x'.repeat(3000));
    await page.click('#qr-text-show');
    await page.waitForSelector('#qr-error:has-text("Операция не выполнена")');
    await page.click('#qr-close');

    // On a phone's screen.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(artifacts, 'control-phone.png'), fullPage: true });

    assert.deepEqual(problems, []);
    assert.equal(exports, 1);
    // The only failed loads: the wrong token, the two missing archives, the refused import, the
    // oversized QR text, and the browser's own look for a favicon (the service has none).
    for (const failed of refused) assert.match(failed, /\/(api\/config|api\/import|api\/qr|downloads\/QuoltVPN-(Windows-x64\.zip|Source\.zip)|favicon\.ico)$/);
  } finally {
    await context.close();
    service.kill('SIGINT');
    rmSync(work, { recursive: true, force: true });
  }
});
