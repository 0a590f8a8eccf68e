// The provisioning screen in real headless Chromium against the real service, whose jobs run a
// worker program with a scripted setup engine: start a job with both passwords, follow the log,
// answer the host-key question, see the end. The page must cause no Content-Security-Policy
// violation and keep no password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', '..', 'tests', 'web', 'package.json'));
const { chromium } = require('playwright-core');

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const TOKEN = 'ui-test-owner-token-0123456789-abcdefghij';
const FINGERPRINT = 'New SSH host: 192.0.0.9; key SHA256:' + 'k'.repeat(43);
const ENTRY_PASSWORD = 'entry-root-pw';
const EXIT_PASSWORD = 'exit-root-pw-2';

function startService(work, script) {
  const resources = path.join(work, 'resources');
  const web = path.join(resources, 'apps', 'control', 'web');
  mkdirSync(web, { recursive: true });
  for (const name of ['index.html', 'app.js', 'app.css']) copyFileSync(path.join(here, '..', 'web', name), path.join(web, name));
  const child = spawn(process.env.QUOLT_JOBS_SERVER, [path.join(work, 'control'), resources, process.env.QUOLT_WORKER_STANDIN], {
    stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, QUOLT_TOKEN: TOKEN, QUOLT_STANDIN_SCRIPT: script },
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the service did not start')), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /^port (\d+)\n/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ child, port: Number(match[1]) });
      }
    });
    child.on('exit', (code) => reject(new Error('the service exited with ' + code)));
  });
}

test('owner provisions a pair from the browser', { timeout: 120000 }, async () => {
  const work = mkdtempSync(path.join(tmpdir(), 'quolt-provision-ui-'));
  const artifacts = process.env.QUOLT_ARTIFACTS || path.join(work, 'artifacts');
  mkdirSync(artifacts, { recursive: true });
  const script = path.join(work, 'script');
  writeFileSync(script, [
    'info \x1b[1;32mInstalling\x1b[0m AmneziaWG',
    'info ' + FINGERPRINT,
    'prompt Check the fingerprint with your VPS console. Trust this key? type YES: ',
    'password root password for Entry: ',
    'password root password for Exit: ',
    'lines 495',
    '',
  ].join('\n'));
  const { child: service, port } = await startService(work, script);
  const url = `http://127.0.0.1:${port}/`;
  const stored = await fetch(url + 'api/deployments', {
    method: 'POST',
    headers: { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'home', name: 'Дом', entry: '192.0.0.9', exit: '192.0.0.10' }),
  });
  assert.equal(stored.status, 200);

  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, viewport: { width: 1280, height: 900 },
  });
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(20000);
    // Probes for release archives and the browser's icon request may answer 404 or 401; any other
    // error or warning, a policy violation above all, is a problem.
    page.on('console', (m) => {
      if (/Content.Security.Policy|Refused to/i.test(m.text())) problems.push('CSP: ' + m.text());
      else if ((m.type() === 'error' || m.type() === 'warning') && !/Failed to load resource/.test(m.text())) problems.push(m.text());
    });
    page.on('pageerror', (e) => problems.push(String(e)));

    await page.goto(`${url}#token=${encodeURIComponent(TOKEN)}`);
    await page.click('#deployments li[data-id="home"] button:has-text("Настроить серверы")');
    await page.fill('#provision-entry-password', ENTRY_PASSWORD);
    await page.fill('#provision-exit-password', EXIT_PASSWORD);
    // Nothing starts before the owner confirms that both servers change.
    assert.equal(await page.isDisabled('#provision-start'), true);
    assert.match(await page.textContent('.provision .confirm'), /192\.0\.0\.9.*192\.0\.0\.10.*изменены.*перезагрузиться/);
    await page.check('#provision-agree');
    await page.click('#provision-start');

    // The host-key question shows the fingerprint, and the log what came before it, clean.
    await page.waitForSelector('#provision-question:not([hidden])');
    assert.equal(await page.textContent('#provision-question .fingerprint'), FINGERPRINT);
    const early = await page.textContent('#provision-log');
    assert.equal(early, 'Installing AmneziaWG\n' + FINGERPRINT);
    assert.equal(await page.textContent('#provision-stage'), FINGERPRINT);
    assert.match(await page.textContent('#provision-elapsed'), /^\d+:\d\d$/);
    await page.click('#provision-trust');

    await page.waitForSelector('#provision-outcome.ok');
    assert.equal(await page.textContent('#provision-stage'), 'Настройка завершена');
    assert.equal(await page.isVisible('#provision-question'), false);
    const lines = (await page.textContent('#provision-log')).split('\n');
    assert.equal(lines.length, 501);
    assert.equal(lines[500], 'Настройка завершена');
    assert.equal(lines[499], 'line 495');
    assert.equal(lines[0], 'Installing AmneziaWG');
    assert.ok(lines.includes('credential ' + ENTRY_PASSWORD.length) && lines.includes('credential ' + EXIT_PASSWORD.length));
    // The log follows its tail.
    assert.ok(await page.$eval('#provision-log', (log) => log.scrollHeight - log.scrollTop - log.clientHeight < 24));
    await page.screenshot({ path: path.join(artifacts, 'provision.png'), fullPage: true });

    // The passwords are nowhere in the page or its storage.
    const kept = await page.evaluate(() => document.documentElement.outerHTML
      + JSON.stringify(window.sessionStorage) + JSON.stringify(window.localStorage)
      + [...document.querySelectorAll('input')].map((i) => i.value).join('|'));
    assert.equal(kept.includes(ENTRY_PASSWORD) || kept.includes(EXIT_PASSWORD), false);

    // A refused host key: the engine stops, and the screen shows the failure.
    writeFileSync(script, 'prompt Trust this key? type YES: \nrefuse The host key was not accepted\n');
    await page.click('#deployments li[data-id="home"] button:has-text("Настроить серверы")');
    assert.equal(await page.inputValue('#provision-entry-password'), '');
    await page.check('#provision-agree');
    await page.click('#provision-start');
    await page.click('#provision-refuse');
    await page.waitForSelector('#provision-outcome.bad');
    assert.equal(await page.textContent('#provision-outcome'),
      'Refusal: setup stopped; inspect the preceding progress messages');
    assert.equal(await page.textContent('#provision-stage'), 'Настройка не удалась');
    assert.match(await page.textContent('#provision-log'), /^answer=NO\n/);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    service.stdin.end();
    await new Promise((resolve) => { if (service.exitCode !== null) resolve(); else service.on('exit', resolve); });
    rmSync(work, { recursive: true, force: true });
  }
});
