// The owner's side of the provisioning job against the test servers, in headless Chromium: a pair
// described in the control service's web UI, the job started with both root passwords, each host
// key compared with the server's own before it is accepted, and the job followed to its end.
//
// Environment: QUOLT_URL (the service, ending in "/"), QUOLT_TOKEN, E2E_ENTRY_IP, E2E_EXIT_IP,
// E2E_ENTRY_PASSWORD_FILE, E2E_EXIT_PASSWORD_FILE, E2E_FINGERPRINTS (lines "<address> SHA256:..."
// of the servers' own keys), E2E_OUT (a folder for the job's log, every reply the browser received
// and screenshots), E2E_JOB_MINUTES (how long the job may take).
// Exits 0 when the job ended "success" after exactly the two host-key questions.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, watchPage } from '../../apps/control/tests/ui_support.mjs';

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

const replies = [];
const context = await launchBrowser(path.join(out, 'browser-profile'));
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
  assert.deepEqual(problems, []);
  status = 0;
} catch (failure) {
  console.error(String(failure && failure.stack || failure));
} finally {
  writeFileSync(path.join(out, 'replies.txt'), replies.join('\n\n') + '\n', { mode: 0o600 });
  await context.close();
}
process.exit(status);
