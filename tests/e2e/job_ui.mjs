// The owner's side of the test servers, in headless Chromium: a pair described in the control
// service's web UI with the Happ ingress on, the job started with both root passwords, each host
// key compared with the server's own before it is accepted, and the job followed to its end. Then,
// in the same session and through the service's relay to the entry server's device panel: an
// AmneziaWG device "laptop" and a Happ device "phone" added on the pair's devices screen, the
// laptop's profile and the phone's link downloaded as the browser saves them, the phone's QR code
// read back, a subscription of the phone made, its link fetched with curl and revoked again.
//
// Environment: QUOLT_URL (the service, ending in "/"), QUOLT_TOKEN, E2E_ENTRY_IP, E2E_EXIT_IP,
// E2E_ENTRY_PASSWORD_FILE, E2E_EXIT_PASSWORD_FILE, E2E_FINGERPRINTS (lines "<address> SHA256:..."
// of the servers' own keys), E2E_OUT (a folder for the job's log, every reply the browser received,
// screenshots and the downloads), E2E_JOB_MINUTES (how long the job may take).
// Exits 0 when all of it went as the owner expects. Leaves in E2E_OUT: laptop.conf and phone.txt
// (the downloads, 0600) and relay-since (the time, in seconds since 1970, after which every SSH
// login to the entry server was the relay's).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, chmodSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, shownQr, watchPage } from '../../apps/control/tests/ui_support.mjs';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const url = env('QUOLT_URL');
const token = env('QUOLT_TOKEN');
const out = env('E2E_OUT');
const servers = { entry: env('E2E_ENTRY_IP'), exit: env('E2E_EXIT_IP') };
const secret = (file) => readFileSync(file, 'utf8').trim();
const passwords = { entry: secret(env('E2E_ENTRY_PASSWORD_FILE')), exit: secret(env('E2E_EXIT_PASSWORD_FILE')) };
const known = env('E2E_FINGERPRINTS').trim().split('\n').map((line) => line.split(' '));
const jobLimit = Number(env('E2E_JOB_MINUTES')) * 60 * 1000;
const QUESTION = 'Check the fingerprint with your VPS console. Trust this key? type YES: ';
// Answers of the entry server's panel come over SSH and may wait on its installer and services.
const RELAY_WAIT = 120000;

// The subscription link fetched as a Happ app fetches it, with curl on this machine: status,
// headers (lower-case names) and body. The link itself is a secret: it goes nowhere else.
function fetchWithCurl(link) {
  const headers = path.join(out, 'subscription-headers.txt');
  const body = path.join(out, 'subscription.txt');
  let status;
  try {
    status = execFileSync('curl', ['-sS', '--noproxy', '*', '--max-time', '60', '-D', headers, '-o', body,
      '-w', '%{http_code}', link], { encoding: 'utf8' });
  } catch (failure) {
    // Its message would name the command line, link and all.
    throw new Error(`curl could not fetch the subscription link (status ${failure.status})`);
  }
  chmodSync(headers, 0o600);
  chmodSync(body, 0o600);
  const fields = new Map();
  for (const line of readFileSync(headers, 'utf8').split('\r\n').slice(1)) {
    const colon = line.indexOf(':');
    if (colon > 0) fields.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
  }
  return { status: Number(status), headers: fields, body: readFileSync(body, 'utf8') };
}

// Saves what the browser downloaded after `click` as `name` in the output folder, 0600.
async function download(page, click, name) {
  const [saved] = await Promise.all([page.waitForEvent('download', { timeout: RELAY_WAIT }), click()]);
  const file = path.join(out, name);
  copyFileSync(await saved.path(), file);
  chmodSync(file, 0o600);
  return { file, suggested: saved.suggestedFilename(), text: readFileSync(file, 'utf8') };
}

const replies = [];
const context = await launchBrowser(path.join(out, 'browser-profile'), { acceptDownloads: true });
let status = 1;
try {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);
  const { problems } = watchPage(page, url);
  page.on('response', async (response) => {
    try {
      replies.push(`${response.status()} ${response.url()}\n${await response.text()}`);
    } catch {
      replies.push(`${response.status()} ${response.url()} (no body)`);
    }
  });
  let jobId = null;
  page.on('response', async (response) => {
    if (response.url() === url + 'api/provision' && response.ok()) jobId = (await response.json()).id;
  });

  await page.goto(`${url}#token=${encodeURIComponent(token)}`);
  await page.click('#add-deployment');
  const pairForm = '#section-deployments form';
  await page.fill(`${pairForm} [name=id]`, 'testbed');
  await page.fill(`${pairForm} [name=name]`, 'Стенд');
  await page.fill(`${pairForm} [name=entry]`, servers.entry);
  await page.fill(`${pairForm} [name=exit]`, servers.exit);
  await page.getByLabel('Вход Happ (VLESS-REALITY)').check();
  await page.click(`${pairForm} button[type=submit]`);
  await page.waitForSelector('li.deployment[data-id="testbed"]');

  await page.click('li.deployment[data-id="testbed"] button.provision');
  const form = '#section-provision form';
  await page.fill(`${form} [name=entry_password]`, passwords.entry);
  await page.fill(`${form} [name=exit_password]`, passwords.exit);
  await page.check(`${form} [name=confirm]`);
  await page.click(`${form} button.start`);

  // Both servers are new to the service: the entry server's key is asked for first, then the exit
  // server's; each must be the server's own.
  const deadline = Date.now() + jobLimit;
  for (const name of ['entry', 'exit']) {
    await page.waitForSelector('#job .job-prompt:not([hidden])', { timeout: deadline - Date.now() });
    const question = await page.textContent('#job .job-question');
    const match = /^New SSH host: (\S+); key (SHA256:[A-Za-z0-9+/]{43})\n(.*)$/s.exec(question);
    assert.ok(match, `unexpected question: ${question}`);
    assert.equal(match[1], servers[name]);
    assert.equal(match[3], QUESTION);
    assert.ok(known.some(([host, fingerprint]) => host === servers[name] && fingerprint === match[2]),
      `${name}: ${match[2]} is not one of the server's own keys`);
    await page.click('#job button.trust');
    // The next question may follow before the page polls again: wait for this one to go.
    await page.waitForFunction((asked) => document.querySelector('#job .job-prompt').hidden ||
      document.querySelector('#job .job-question').textContent !== asked, question, { timeout: 60000 });
  }
  await page.waitForSelector('#job .job-end', { timeout: deadline - Date.now() });
  await page.screenshot({ path: path.join(out, 'job-end.png'), fullPage: true });
  const end = await page.textContent('#job .job-end');
  const shown = await page.$$eval('#job .job-log .line', (nodes) => nodes.map((n) => n.textContent));
  const view = await (await fetch(`${url}api/jobs/${jobId}`, { headers: { Authorization: 'Bearer ' + token } })).json();
  writeFileSync(path.join(out, 'job-log.txt'), shown.join('\n') + '\n', { mode: 0o600 });
  writeFileSync(path.join(out, 'job-view.json'), JSON.stringify(view, null, 2), { mode: 0o600 });
  assert.equal(view.status, 'success', `the job ended ${view.status}: ${end}`);
  assert.match(end, /Настройка завершена/);
  assert.equal(await page.isVisible('#job .job-prompt'), false);
  // The job is over, and with it its SSH connections: from now on only the relay logs in.
  writeFileSync(path.join(out, 'relay-since'), `${Math.floor(Date.now() / 1000)}\n`);

  // ---- the pair's devices, through the relay. The job gave the service the entry password, so
  // it is never asked for.
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.accept();
  });
  await page.locator('li.deployment[data-id="testbed"]').getByRole('button', { name: 'Устройства' }).click();
  const screen = page.locator('#section-devices');
  const deviceList = screen.getByRole('list', { name: 'Устройства' });
  const device = (name) => deviceList.getByRole('listitem').filter({ has: page.getByText(name, { exact: true }) });
  await screen.getByRole('list', { name: 'Состояние входного сервера' }).waitFor({ timeout: RELAY_WAIT });
  await deviceList.waitFor({ timeout: RELAY_WAIT });
  assert.deepEqual(await screen.getByLabel('Тип').locator('option').evaluateAll((options) => options.map((o) => o.value)),
    ['awg', 'wg', 'happ'], 'the entry server offers devices of every ingress the job set up');
  for (const [name, kind, tag] of [['laptop', 'awg', 'AmneziaWG'], ['phone', 'happ', 'Happ']]) {
    await screen.getByLabel('Имя').fill(name);
    await screen.getByLabel('Тип').selectOption(kind);
    await screen.getByRole('button', { name: 'Добавить устройство' }).click();
    await device(name).getByText(tag, { exact: true }).waitFor({ timeout: RELAY_WAIT });
  }
  assert.equal(await device('laptop').count(), 1);
  assert.equal(await device('phone').count(), 1);

  const laptop = await download(page, () => screen.getByRole('button', { name: 'Скачать профиль laptop' }).click(), 'laptop.conf');
  assert.equal(laptop.suggested, 'laptop.conf');
  assert.match(laptop.text, /^\[Interface\]/m);
  assert.match(laptop.text, new RegExp(`^Endpoint = ${servers.entry.replaceAll('.', '\\.')}:\\d+$`, 'm'));
  const phone = await download(page, () => screen.getByRole('button', { name: 'Скачать профиль phone' }).click(), 'phone.txt');
  assert.equal(phone.suggested, 'phone.txt');
  const phoneLink = phone.text.trim();
  assert.match(phoneLink, new RegExp(`^vless://[0-9a-f-]{36}@${servers.entry.replaceAll('.', '\\.')}:2443\\?.*security=reality.*#phone$`));

  // The phone's QR code carries its link.
  await screen.getByRole('button', { name: 'QR-код устройства phone' }).click();
  assert.equal((await shownQr(page, path.join(out, 'phone-qr.png'))).trim(), phoneLink);
  chmodSync(path.join(out, 'phone-qr.png'), 0o600);
  await page.locator('#qr-dialog').getByRole('button', { name: 'Закрыть' }).click();

  // ---- a subscription of the phone: its link is shown once, with its QR code.
  const subscriptions = page.locator('#section-subscriptions');
  await subscriptions.getByRole('checkbox', { name: 'phone' }).check();
  await subscriptions.getByRole('button', { name: 'Создать подписку' }).click();
  const linkField = subscriptions.getByLabel('Ссылка подписки для Happ');
  await page.waitForFunction((field) => field.value !== '', await linkField.elementHandle(), { timeout: RELAY_WAIT });
  const link = await linkField.inputValue();
  assert.ok(link.startsWith(`${url}sub/`), 'the subscription link is not one of the service');
  assert.ok((await shownQr(page, path.join(out, 'subscription-qr.png'), '#subscription-qr')).trim() === link,
    'the QR code shown does not carry the subscription link');
  chmodSync(path.join(out, 'subscription-qr.png'), 0o600);

  const fetched = fetchWithCurl(link);
  assert.equal(fetched.status, 200, 'the subscription link does not answer 200');
  assert.ok(fetched.headers.get('profile-title'), 'the subscription has no profile-title');
  assert.match(fetched.headers.get('profile-update-interval') || '', /^\d+$/);
  assert.deepEqual(fetched.body.split('\n').filter((line) => line.trim() !== ''), [phoneLink],
    'the subscription does not hold exactly the phone\'s link');
  await subscriptions.getByRole('button', { name: 'Готово, ссылка сохранена' }).click();
  assert.equal(await linkField.inputValue(), '');

  // Revoked by pasting the link: it stops working.
  await subscriptions.getByLabel('Ссылка подписки или её токен').fill(link);
  await subscriptions.getByRole('button', { name: 'Отозвать подписку' }).click();
  await page.locator('#message', { hasText: 'Подписка отозвана' }).waitFor({ timeout: RELAY_WAIT });
  assert.match(dialogs.at(-1) || '', /Отозвать подписку/);
  assert.equal(fetchWithCurl(link).status, 404, 'a revoked subscription link still answers');

  await page.screenshot({ path: path.join(out, 'devices-end.png'), fullPage: true });
  assert.equal(await page.$eval('#password-dialog', (d) => d.open), false, 'the entry password was asked for');
  assert.equal(await page.isVisible('#devices-problem'), false, 'the devices screen shows a problem');
  assert.deepEqual(problems, []);
  status = 0;
} catch (failure) {
  console.error(String(failure && failure.stack || failure));
  // The page may show a subscription link at that moment: the picture is kept like the downloads.
  for (const page of context.pages()) {
    const picture = path.join(out, 'failure.png');
    await page.screenshot({ path: picture, fullPage: true }).then(() => chmodSync(picture, 0o600), () => {});
  }
} finally {
  writeFileSync(path.join(out, 'replies.txt'), replies.join('\n\n') + '\n', { mode: 0o600 });
  await context.close();
}
process.exit(status);
