// The provisioning screen in headless Chromium against the real control service, whose jobs run a
// stand-in worker: the worker and its protocol are real, the setup engine behind it is a script.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TOKEN, artifactsFolder, freePort, launchBrowser, startService, watchPage } from './ui_support.mjs';

const ESC = '\x1b';
const ENTRY_PASSWORD = 'entry-root-Pa55word-7f3c';
const EXIT_PASSWORD = 'exit-root-Pa55word-91ad';
const PAIR = { id: 'home', name: 'Дом', entry: '8.8.8.8', exit: '1.1.1.1' };
const FINGERPRINT = 'SHA256:' + 'q'.repeat(40) + 'Abc';
const hostLine = (address) => `New SSH host: ${address}; key ${FINGERPRINT}`;
const QUESTION = 'Check the fingerprint with your VPS console. Trust this key? type YES: ';
// The stand-in's host-key step: the engine hands over the host and the fingerprint with the question.
const hostKeyQuestion = (address) => `${address} ${FINGERPRINT} ${QUESTION}`;
const rows = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => `row ${from + i}`);

// A stand-in script: one step a line; "\n" inside a step's text is written as a backslash escape.
const script = (steps) => steps.map(([verb, text]) => `${verb} ${text.replaceAll('\n', '\\n')}`).join('\n') + '\n';

const ACCEPTED = script([
  ['info', 'Entry: debian 12; root SSH OK'],
  // Coloured installer output, a window title, a tab, a bell and a carriage return.
  ['output', `${ESC}[1;32mInstalling${ESC}[0m packages\tdone${ESC}]0;awg setup${ESC}\\\x07\r\n`],
  ['output', rows(1, 300).join('\n') + '\n'],
  ['host-key', hostKeyQuestion('8.8.8.8')],
  ['output', rows(301, 600).join('\n') + '\n'],
  ['info', 'Exit: installation stage 1'],
  ['host-key', hostKeyQuestion('[1.1.1.1]:2222')],
  ['output', rows(601, 700).join('\n') + '\n'],
  ['info', 'DONE: both servers configured. Check transport service and client public IPs.'],
]);
// Terminal output as the log shows it.
const CLEAN = [
  [`${ESC}[1;31mred${ESC}[0m`, 'red'],
  [`${ESC}[2K${ESC}[1Gdone${ESC}[?25h`, 'done'],
  [`${ESC}]0;title\x07text`, 'text'],
  [`${ESC}]8;;https://example.com${ESC}\\link${ESC}]8;;${ESC}\\`, 'link'],
  [`${ESC}(Bplain${ESC}=`, 'plain'],
  ['\x9b31mC1 sequence', 'C1 sequence'],
  ['a\tb', 'a\tb'],
  ['50%\r100%\x07\x00', '50%100%'],
  [`зелёный ${ESC}[32mцвет${ESC}[m`, 'зелёный цвет'],
  [`cut short${ESC}[1;3`, 'cut short'],
];
const REFUSED = script([
  ['host-key', hostKeyQuestion('8.8.8.8')],
  ['refuse', 'SSH host key was not accepted'],
]);

test('owner provisions a pair and follows the job in the control UI', { timeout: 240000 }, async () => {
  const work = mkdtempSync(path.join(tmpdir(), 'quolt-provision-ui-'));
  const artifacts = artifactsFolder(work);
  const steps = path.join(work, 'script');
  const port = await freePort();
  const service = await startService(process.env.QUOLT_CONTROL_UI_HOST, path.join(work, 'control'), port,
    { QUOLT_STANDIN_SCRIPT: steps });
  const url = `http://127.0.0.1:${port}/`;
  const api = async (route, body) => {
    const init = { headers: { Authorization: 'Bearer ' + TOKEN } };
    if (body) Object.assign(init, { method: 'POST', body: JSON.stringify(body) }, { headers: { ...init.headers, 'Content-Type': 'application/json' } });
    return (await fetch(url.slice(0, -1) + route, init)).json();
  };
  await api('/api/deployments', PAIR);
  const context = await launchBrowser(path.join(work, 'profile'));
  try {
    const page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(20000);
    const { problems, refused } = watchPage(page, url);
    const bodies = [];
    page.on('request', (r) => bodies.push([r.url(), r.postData() || '']));
    const jobs = [];
    page.on('response', async (r) => { if (r.url() === url + 'api/provision') jobs.push((await r.json()).id); });
    const log = '#job .job-log';
    const lines = () => page.$$eval(`${log} .line`, (nodes) => nodes.map((n) => n.textContent));
    const atBottom = () => page.$eval(log, (box) => box.scrollTop + box.clientHeight >= box.scrollHeight - 4);

    writeFileSync(steps, ACCEPTED);
    await page.goto(`${url}#token=${encodeURIComponent(TOKEN)}`);
    await page.waitForSelector('li.deployment[data-id="home"]');
    assert.deepEqual(await page.evaluate((cases) => cases.map(([raw]) => TerminalText.clean(raw)), CLEAN),
      CLEAN.map(([, shown]) => shown));
    await page.click('li.deployment[data-id="home"] button.provision');
    const form = '#section-provision form';
    assert.equal(await page.textContent(`${form} h3`), 'Настройка пары «Дом»');
    // Nothing starts before the owner agrees that both servers change and may reboot.
    assert.equal(await page.isDisabled(`${form} button.start`), true);
    assert.match(await page.textContent(`${form} .confirm`), /Оба сервера.*перезагрузить/s);
    for (const name of ['entry_password', 'exit_password']) {
      assert.equal(await page.getAttribute(`${form} [name=${name}]`, 'type'), 'password');
      assert.equal(await page.getAttribute(`${form} [name=${name}]`, 'autocomplete'), 'off');
    }
    await page.fill(`${form} [name=entry_password]`, ENTRY_PASSWORD);
    await page.fill(`${form} [name=exit_password]`, EXIT_PASSWORD);
    await page.check(`${form} [name=confirm]`);
    await page.click(`${form} button.start`);

    // The first host key: the question with its fingerprint, the step the setup is in, and the
    // installer's colours, title and controls gone from the log.
    await page.waitForSelector('#job .job-prompt:not([hidden])');
    assert.equal(await page.isVisible(form), false);
    assert.equal(await page.textContent('#job .job-question'), `${hostLine('8.8.8.8')}\n${QUESTION}`);
    assert.equal(await page.textContent('#job .job-stage'), 'Entry: debian 12; root SSH OK');
    assert.match(await page.textContent('#job .job-state'), /идёт настройка/);
    assert.match(await page.textContent('#job .job-elapsed'), /^прошло 00:\d\d$/);
    let shown = await lines();
    assert.deepEqual(shown.slice(0, 2), ['Entry: debian 12; root SSH OK', 'Installing packages\tdone']);
    assert.equal(shown.at(-1), hostLine('8.8.8.8'));
    assert.equal(await atBottom(), true);
    await page.screenshot({ path: path.join(artifacts, 'provision-prompt.png'), fullPage: true });
    // A reload finds the job of this tab again, question and log included.
    await page.reload();
    await page.waitForSelector('#job .job-prompt:not([hidden])');
    assert.deepEqual(await lines(), shown);
    assert.equal(await page.isVisible('#section-provision form'), false);

    // The owner reads back in the log while the job goes on: the view stays where they are, and
    // the lines already shown stay the same nodes.
    await page.$eval(log, (box) => {
      box.scrollTop = 0;
      for (const node of box.children) node.dataset.before = '';
    });
    await page.click('#job button.trust');
    await page.waitForSelector('#job .job-prompt:not([hidden]) .job-question:has-text("[1.1.1.1]:2222")');
    assert.equal(await page.textContent('#job .job-stage'), 'Exit: installation stage 1');
    assert.equal(await atBottom(), false);
    shown = await lines();
    assert.equal(shown.length, 500);
    assert.equal(shown.at(-1), hostLine('[1.1.1.1]:2222'));
    assert.ok(shown.includes('answer=YES'));
    assert.deepEqual(await page.$$eval(`${log} .line[data-before]`, (nodes) => nodes.map((n) => n.textContent)),
      shown.slice(0, shown.indexOf(hostLine('8.8.8.8')) + 1));
    // Back at the end, the log follows again.
    await page.$eval(log, (box) => { box.scrollTop = box.scrollHeight; });
    await page.click('#job button.trust');
    await page.waitForSelector('#job .job-end:has-text("Настройка завершена")');
    assert.match(await page.textContent('#job .job-state'), /готово/);
    assert.equal(await page.textContent('#job .job-stage'),
      'DONE: both servers configured. Check transport service and client public IPs.');
    assert.equal(await page.isVisible('#job .job-prompt'), false);
    assert.equal(await atBottom(), true);
    // The log is the service's window of the job's last lines, as it has them.
    shown = await lines();
    assert.deepEqual(shown, (await api('/api/jobs/' + jobs[0])).logs);
    assert.equal(shown.at(-1), 'Настройка завершена');
    assert.equal(shown.length, 501);
    await page.screenshot({ path: path.join(artifacts, 'provision-done.png'), fullPage: true });
    // The elapsed time stops with the job.
    const elapsed = await page.textContent('#job .job-elapsed');
    await page.waitForTimeout(1500);
    assert.equal(await page.textContent('#job .job-elapsed'), elapsed);

    // A refused host key ends the job as failed.
    writeFileSync(steps, REFUSED);
    await page.click('li.deployment[data-id="home"] button.provision');
    await page.selectOption(`${form} [name=mode]`, 'upgrade');
    await page.check(`${form} [name=confirm]`);
    await page.click(`${form} button.start`);
    await page.waitForSelector('#job .job-prompt:not([hidden])');
    await page.click('#job button.refuse');
    await page.waitForSelector('#job .job-end:has-text("Настройка не удалась")');
    assert.match(await page.textContent('#job .job-state'), /ошибка/);
    assert.match((await lines()).at(-1), /setup stopped; inspect the preceding progress messages$/);

    // The passwords left the page once, in the start request, and the browser keeps them nowhere.
    const starts = bodies.filter(([u]) => u === url + 'api/provision').map(([, b]) => JSON.parse(b));
    assert.deepEqual(starts, [
      { id: 'home', mode: 'install', credentials: { entry_password: ENTRY_PASSWORD, exit_password: EXIT_PASSWORD } },
      { id: 'home', mode: 'upgrade', credentials: { entry_password: '', exit_password: '' } },
    ]);
    for (const [u, b] of bodies.filter(([u]) => u !== url + 'api/provision')) {
      assert.ok(!b.includes(ENTRY_PASSWORD) && !b.includes(EXIT_PASSWORD) && !u.includes(ENTRY_PASSWORD), u);
    }
    const stored = await page.evaluate(() => JSON.stringify([{ ...window.localStorage }, { ...window.sessionStorage }]));
    assert.ok(!stored.includes(ENTRY_PASSWORD) && !stored.includes(EXIT_PASSWORD), stored);
    assert.deepEqual(problems, []);
    // The only failed loads: the release archives this tree does not have, and the favicon.
    for (const failed of refused) assert.match(failed, /\/(downloads\/QuoltVPN-[^/]+|favicon\.ico)$/);
  } finally {
    await context.close();
    service.kill('SIGINT');
    rmSync(work, { recursive: true, force: true });
  }
});
