// The devices screen and Happ subscriptions in headless Chromium against the real control service,
// which relays to the real device panel on an entry server reached through a real sshd. The relay
// host program sets that up inside this test's own network namespace (192.0.0.9 on loopback).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifactsFolder, launchBrowser, shownQr, watchPage } from './ui_support.mjs';

const HOST = process.env.QUOLT_CONTROL_RELAY_HOST;

// The relay host, once it printed its one JSON line; it runs until its standard input closes.
function startHost(args = []) {
  assert.ok(HOST, 'QUOLT_CONTROL_RELAY_HOST names the relay host program');
  const child = spawn(HOST, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the relay host did not start')), 60000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const end = out.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      try {
        resolve({ child, ...JSON.parse(out.slice(0, end)) });
      } catch (error) {
        reject(error);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error('the relay host exited with ' + code));
    });
  });
}

function stopHost(host) {
  if (!host || host.child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => host.child.kill('SIGKILL'), 30000);
    host.child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    host.child.stdin.end();
  });
}

// A page signed in with the host's owner token, watched for CSP violations and script errors;
// every console line is kept so that the test can look for secrets in it.
async function openPage(context, host) {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);
  const watched = watchPage(page, host.url);
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  const requests = [];
  page.on('request', (r) => requests.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() }));
  await page.goto(`${host.url}#token=${encodeURIComponent(host.token)}`);
  await page.waitForSelector(`li.deployment[data-id="${host.deployment}"]`);
  return { page, consoleLines, requests, ...watched };
}

// The service's own view of the panel, for checking what the page did.
function serviceApi(host) {
  return async (route, body) => {
    const init = { headers: { Authorization: 'Bearer ' + host.token } };
    if (body) Object.assign(init, { method: 'POST', body: JSON.stringify(body), headers: { ...init.headers, 'Content-Type': 'application/json' } });
    return fetch(host.url.slice(0, -1) + route, init);
  };
}

// Loads that may fail on the page: one panel route, the release archives (the relay host offers
// none) and the browser's favicon.
const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const expectedFailures = (host, route) => new RegExp(`^${literal(host.url)}(api/agent/${host.deployment}/api/${route}|`
  + 'downloads/QuoltVPN-(Windows-x64\\.zip|Linux\\.tar\\.gz|Source\\.zip)|favicon\\.ico)$');
const device = (name) => `#device-list li.device[data-name="${name}"]`;
const tiles = (page) => page.$$eval('#device-status li.stat', (items) => items.map((li) => [
  li.querySelector('.stat-title').textContent, li.querySelector('.stat-value').textContent, li.className.replace('stat ', '')]));

test('owner manages a pair\'s devices and Happ subscriptions', { timeout: 300000 }, async () => {
  const work = mkdtempSync(path.join(tmpdir(), 'quolt-devices-ui-'));
  const artifacts = artifactsFolder(work);
  let host;
  let context;
  try {
    host = await startHost();
    assert.equal(host.key_login, true);
    const api = serviceApi(host);
    const panelDevices = async () => (await (await api(`/api/agent/${host.deployment}/api/devices`)).json()).devices;
    context = await launchBrowser(path.join(work, 'profile'), { acceptDownloads: true });
    const { page, problems, refused, requests } = await openPage(context, host);
    const dialogs = [];
    const answer = (accept) => page.once('dialog', (d) => { dialogs.push(d.message()); if (accept) d.accept(); else d.dismiss(); });

    // The screen of the pair: the server's state at a glance and the one device it has. The
    // deployment has a key, so no password is asked.
    await page.click(`li.deployment[data-id="${host.deployment}"] button.devices`);
    await page.waitForSelector(`${device('pc')} .tag:text-is("AmneziaWG")`);
    assert.equal(await page.$eval('#password-dialog', (d) => d.open), false);
    assert.match(await page.textContent('#devices-pair'), /192\.0\.0\.9/);
    const glance = await tiles(page);
    assert.deepEqual(glance.find(([title]) => title === 'Связь с выходным сервером').slice(1), ['работает', 'good']);
    assert.deepEqual(glance.find(([title]) => title === 'Список российских сетей').slice(1), ['120 сетей', 'good']);
    for (const kind of ['AmneziaWG', 'WireGuard', 'Happ']) {
      assert.deepEqual(glance.find(([title]) => title === `Вход ${kind}`).slice(1), ['работает', 'good']);
    }
    assert.deepEqual(glance.find(([title]) => title === 'Устройства').slice(1), ['1', 'plain']);
    assert.match(await page.textContent('#device-status'), /рукопожатие \d+ с назад/);
    assert.match(await page.textContent(device('pc')), /включено/);
    assert.deepEqual(await page.$$eval('#device-kind option', (options) => options.map((o) => o.value)), ['awg', 'wg', 'happ']);

    // A name the panel would refuse is stopped in the form.
    const updates = () => requests.filter((r) => r.url.endsWith('/api/update')).length;
    const before = updates();
    await page.fill('#device-name', '1phone');
    await page.click('.device-add button[type=submit]');
    await page.waitForSelector('#device-name-error:has-text("латинская буква")');
    assert.equal(await page.getAttribute('#device-name', 'aria-invalid'), 'true');
    assert.equal(updates(), before);

    // New devices of two kinds.
    await page.fill('#device-name', 'phone');
    await page.selectOption('#device-kind', 'awg');
    await page.click('.device-add button[type=submit]');
    await page.waitForSelector(`${device('phone')} .tag:text-is("AmneziaWG")`);
    await page.waitForSelector('#message:has-text("«phone» (AmneziaWG) добавлено")');
    assert.equal(await page.inputValue('#device-name'), '');
    await page.fill('#device-name', 'tablet');
    await page.selectOption('#device-kind', 'happ');
    await page.click('.device-add button[type=submit]');
    await page.waitForSelector(`${device('tablet')} .tag:text-is("Happ")`);
    assert.deepEqual((await panelDevices()).map((d) => [d.name, d.kind, d.enabled]).sort(),
      [['pc', 'awg', true], ['phone', 'awg', true], ['tablet', 'happ', true]]);

    // A name taken by another kind: the panel's refusal becomes advice, not a status.
    await page.fill('#device-name', 'pc');
    await page.selectOption('#device-kind', 'wg');
    await page.click('.device-add button[type=submit]');
    await page.waitForSelector('#devices-problem[data-reason="rejected"]');
    const taken = await page.textContent('#devices-problem');
    assert.match(taken, /занято устройством другого типа/);
    assert.doesNotMatch(taken, /409|Ошибка/);

    // Switching a device off and on again.
    await page.click(`${device('phone')} button.toggle`);
    await page.waitForSelector(`${device('phone')}.off .state:text-is("выключено")`);
    assert.equal((await panelDevices()).find((d) => d.name === 'phone').enabled, false);
    assert.equal(await page.isHidden('#devices-problem'), true);
    await page.click(`${device('phone')} button.toggle`);
    await page.waitForSelector(`${device('phone')}:not(.off) .state:text-is("включено")`);
    assert.equal((await panelDevices()).find((d) => d.name === 'phone').enabled, true);

    // Profiles: the AmneziaWG one as a .conf file, the Happ link as a .txt file.
    const [conf] = await Promise.all([page.waitForEvent('download'), page.click(`${device('phone')} button.download`)]);
    assert.equal(conf.suggestedFilename(), 'phone.conf');
    const profile = readFileSync(await conf.path(), 'utf8');
    assert.ok(profile.startsWith('[Interface]'), profile.slice(0, 40));
    const [link] = await Promise.all([page.waitForEvent('download'), page.click(`${device('tablet')} button.download`)]);
    assert.equal(link.suggestedFilename(), 'tablet.txt');
    const happLink = readFileSync(await link.path(), 'utf8').trim();
    assert.match(happLink, /^vless:\/\/[^\n]+$/);

    // The profile's QR code, made by the server, shown through a blob: URL.
    await page.click(`${device('phone')} button.qr`);
    await page.waitForSelector('#qr-dialog[open]');
    assert.match(await page.textContent('#qr-title'), /«phone»/);
    assert.equal(await shownQr(page, path.join(work, 'phone.png')), profile);
    await page.screenshot({ path: path.join(artifacts, 'devices-qr.png') });
    await page.click('#qr-close');

    // Revoking asks first; a "no" keeps the device.
    answer(false);
    await page.click(`${device('phone')} button.revoke`);
    assert.match(dialogs.at(-1), /Отозвать устройство «phone»/);
    assert.equal(await page.locator(device('phone')).count(), 1);
    answer(true);
    await page.click(`${device('phone')} button.revoke`);
    await page.waitForSelector(device('phone'), { state: 'detached' });
    await page.waitForSelector('#message:has-text("«phone» отозвано")');
    assert.deepEqual((await panelDevices()).map((d) => d.name).sort(), ['pc', 'tablet']);
    await page.screenshot({ path: path.join(artifacts, 'devices-desktop.png'), fullPage: true });

    // A subscription of the Happ device: its link is shown once, with a QR code of it.
    assert.deepEqual(await page.$$eval('#section-subscriptions input[name=names]', (boxes) => boxes.map((b) => b.value)), ['tablet']);
    await page.check('#section-subscriptions input[name=names][value="tablet"]');
    await page.click('.subscription-form button[type=submit]');
    await page.waitForSelector('#subscription-result:not([hidden])');
    assert.match(await page.textContent('#subscription-warning'), /только сейчас/);
    const feed = await page.inputValue('#subscription-link');
    assert.match(feed, new RegExp(`^${literal(host.url)}sub/[A-Za-z0-9_-]{43}$`));
    assert.equal(await shownQr(page, path.join(work, 'subscription.png'), '#subscription-qr'), feed);
    await page.screenshot({ path: path.join(artifacts, 'devices-subscription.png'), fullPage: true });
    // The link gives the Happ app one link per device.
    let reply = await fetch(feed);
    assert.equal(reply.status, 200);
    assert.match(reply.headers.get('content-type'), /^text\/plain/);
    assert.deepEqual((await reply.text()).split('\n').filter(Boolean), [happLink]);
    // Done: the page keeps no copy of it.
    await page.click('#subscription-done');
    assert.equal(await page.isHidden('#subscription-result'), true);
    assert.equal(await page.inputValue('#subscription-link'), '');
    assert.equal(await page.getAttribute('#subscription-qr', 'src'), null);

    // Revoking by the pasted link: what is not a link or token is refused in place; then the
    // owner confirms and the link stops working.
    await page.fill('#subscription-token', 'https://example.com/sub/short');
    await page.click('.subscription-revoke button[type=submit]');
    await page.waitForSelector('.subscription-revoke .form-error:has-text("43")');
    await page.fill('#subscription-token', `  ${feed}  `);
    answer(true);
    await page.click('.subscription-revoke button[type=submit]');
    await page.waitForSelector('#message:has-text("Подписка отозвана")');
    assert.match(dialogs.at(-1), /Отозвать подписку/);
    assert.equal(await page.inputValue('#subscription-token'), '');
    reply = await fetch(feed);
    assert.equal(reply.status, 404);

    // Every failure of the relay leads the owner to its remedy, never to a bare status. The
    // relay host cannot make each of them happen, so the page's own table is asked directly.
    const advice = await page.evaluate(() => [
      [503, { reason: 'host_key' }], [503, { reason: 'login' }], [503, { reason: 'unreachable' }],
      [503, { reason: 'panel' }], [503, {}], [400, { reason: 'rejected', status: 409 }],
      [400, { reason: 'rejected', status: 404 }], [400, { reason: 'rejected', status: 500 }], [502, {}],
    ].map(([status, details]) => Agent.explain(new Quolt.ApiError(status, `Ошибка ${status}`, details))));
    const remedies = [
      [/настройку серверов.*подтвердите ключ/, 'provision'], [/пароль root входного сервера/, 'password'],
      [/включён и доступен/, 'retry'], [/Панель устройств.*не работает.*настройку серверов/, 'provision'],
      [/Повторите/, 'retry'], [/занято устройством другого типа.*слишком много/, null],
      [/уже нет/, 'refresh'], [/не выполнила запрос/, null], [/^Операция не выполнена/, null],
    ];
    remedies.forEach(([text, step], i) => {
      assert.match(advice[i].text, text);
      assert.equal(advice[i].step, step);
      assert.doesNotMatch(advice[i].text, /\d{3}|Ошибка/);
    });

    // On a phone's screen.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(artifacts, 'devices-phone.png'), fullPage: true });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0);
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.screenshot({ path: path.join(artifacts, 'devices-phone-dark.png'), fullPage: true });

    assert.deepEqual(problems, []);
    // The only failed loads: the refused name, the release archives this service does not offer,
    // and the browser's look for a favicon.
    for (const failed of refused) assert.match(failed, expectedFailures(host, 'update'));
  } finally {
    if (context) await context.close();
    await stopHost(host);
    rmSync(work, { recursive: true, force: true });
  }
});

test('the entry password is asked once, cleared at once and never kept by the page', { timeout: 300000 }, async () => {
  const work = mkdtempSync(path.join(tmpdir(), 'quolt-devices-login-'));
  const artifacts = artifactsFolder(work);
  let host;
  let context;
  try {
    host = await startHost(['--password-only']);
    assert.equal(host.key_login, false);
    context = await launchBrowser(path.join(work, 'profile'));
    const { page, problems, refused, consoleLines, requests } = await openPage(context, host);

    // The first look at the server needs the password: the page asks for it.
    await page.click(`li.deployment[data-id="${host.deployment}"] button.devices`);
    await page.waitForSelector('#password-dialog[open]');
    assert.equal(await page.getAttribute('#entry-password', 'type'), 'password');
    assert.equal(await page.getAttribute('#entry-password', 'autocomplete'), 'off');
    await page.screenshot({ path: path.join(artifacts, 'devices-password.png') });

    // A wrong one: the request is made once more, then the advice says what to do; nothing is
    // asked again by itself.
    await page.fill('#entry-password', 'wrong-' + host.password);
    await page.click('#password-submit');
    await page.waitForSelector('#devices-problem[data-reason="login"]');
    assert.match(await page.textContent('#devices-problem'), /пароль root входного сервера/);
    assert.equal(await page.$eval('#password-dialog', (d) => d.open), false);
    assert.equal(await page.inputValue('#entry-password'), '');

    // The right one, given through the advice's button: the devices are listed.
    await page.click('#devices-problem button.password');
    await page.waitForSelector('#password-dialog[open]');
    await page.fill('#entry-password', host.password);
    await page.click('#password-submit');
    await page.waitForSelector(`${device('pc')} .tag:text-is("AmneziaWG")`);
    assert.equal(await page.isHidden('#devices-problem'), true);
    assert.equal(await page.inputValue('#entry-password'), '');

    // Each password went once, to the session route, as JSON with the owner token.
    const sessions = requests.filter((r) => r.url === host.url + 'api/session');
    assert.deepEqual(sessions.map((r) => JSON.parse(r.body)), [
      { id: host.deployment, entry_password: 'wrong-' + host.password },
      { id: host.deployment, entry_password: host.password },
    ]);
    for (const r of sessions) {
      assert.equal(r.method, 'POST');
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.headers.authorization, 'Bearer ' + host.token);
    }
    for (const r of requests.filter((q) => q.url !== host.url + 'api/session')) {
      assert.ok(!(r.body || '').includes(host.password), r.url);
      assert.ok(!r.url.includes(host.password));
    }

    // "Забыть пароли": the service forgets it, and the next look asks again.
    await page.click('#forget-button');
    await page.waitForSelector('#message:has-text("забыл пароли")');
    await page.click('#devices-refresh');
    await page.waitForSelector('#password-dialog[open]');
    await page.click('#password-cancel');
    await page.waitForSelector('#devices-problem[data-reason="login"]');

    // The page kept the password nowhere: not in its storage, not in its console.
    const stored = await page.evaluate(() => JSON.stringify([{ ...window.sessionStorage }, { ...window.localStorage }]));
    assert.ok(!stored.includes(host.password));
    for (const line of consoleLines) assert.ok(!line.includes(host.password), line);

    assert.deepEqual(problems, []);
    // The failed loads: the relay's refusals without the password, the release archives and the
    // favicon.
    for (const failed of refused) assert.match(failed, expectedFailures(host, 'status'));
  } finally {
    if (context) await context.close();
    await stopHost(host);
    rmSync(work, { recursive: true, force: true });
  }
});
