// The panel's web UI in real headless Chromium against the real panel (fixture.py serves it on
// loopback over a prepared root): log in, list, create, QR, download, switch off, revoke.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', '..', 'tests', 'web', 'package.json'));
const { chromium } = require('playwright-core');

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function startPanel() {
  const child = spawn('/usr/bin/python3', [path.join(here, 'fixture.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('panel fixture did not start')), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ child, ...JSON.parse(out.split('\n')[0]) });
      }
    });
    child.on('exit', (code) => reject(new Error('panel fixture exited with ' + code)));
  });
}

function zbar(file) {
  return execFileSync('zbarimg', ['--raw', '-q', file], { stdio: ['ignore', 'pipe', 'ignore'] })
    .toString().replace(/\n$/, '');
}

test('owner manages devices in the panel UI', { timeout: 180000 }, async () => {
  const panel = await startPanel();
  const work = mkdtempSync(path.join(tmpdir(), 'quolt-panel-ui-'));
  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS, acceptDownloads: true,
  });
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(20000);
    page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text()); });
    page.on('pageerror', (e) => problems.push(String(e)));
    page.on('request', (r) => { if (!r.url().startsWith(panel.url) && !r.url().startsWith('blob:')) problems.push('request ' + r.url()); });
    const profile = async (name) => {
      const res = await fetch(`${panel.url}api/profile/${name}/conf`, { headers: { Authorization: 'Bearer ' + panel.token } });
      return res.ok ? res.text() : null;
    };

    // A wrong token is refused and asked for again; the right one opens the panel.
    await page.goto(panel.url);
    await page.fill('#token', 'not-the-token');
    await page.click('#login-form button');
    await page.waitForSelector('#login-error:has-text("Токен не подошёл")');
    await page.fill('#token', panel.token);
    await page.click('#login-form button');
    await page.waitForSelector('tr[data-name="pc"]');
    assert.match(await page.textContent('#status'), /AmneziaWG\s*работает/);
    assert.match(await page.textContent('tr[data-name="pc"]'), /AmneziaWG.*10\.8\.1\.2.*включено/);

    // Create a WireGuard device: its QR code opens at once and carries the profile.
    await page.fill('#new-name', 'tablet');
    await page.selectOption('#new-kind', 'wg');
    await page.click('#create-button');
    await page.waitForSelector('#qr-dialog[open]');
    await page.waitForFunction(() => {
      const img = document.getElementById('qr-image');
      return img.src.startsWith('blob:') && img.complete && img.naturalWidth > 0;
    });
    // The code as the page shows it, redrawn at its own size.
    const shown = await page.evaluate(() => {
      const img = document.getElementById('qr-image');
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      canvas.getContext('2d').drawImage(img, 0, 0);
      return canvas.toDataURL('image/png').split(',')[1];
    });
    writeFileSync(path.join(work, 'qr.png'), Buffer.from(shown, 'base64'));
    const text = await profile('tablet');
    assert.match(text, /^\[Interface\]\nPrivateKey = /);
    assert.equal(zbar(path.join(work, 'qr.png')), text);

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#qr-download')]);
    assert.equal(download.suggestedFilename(), 'tablet.conf');
    assert.equal(readFileSync(await download.path(), 'utf8'), text);
    await page.click('#qr-close');
    assert.match(await page.textContent('tr[data-name="tablet"]'), /WireGuard.*10\.77\.0\.2.*включено/);

    // Switch it off; the token outlives a reload of the tab.
    await page.click('tr[data-name="tablet"] button.toggle');
    await page.waitForSelector('tr[data-name="tablet"].disabled');
    await page.reload();
    await page.waitForSelector('tr[data-name="tablet"].disabled');
    assert.equal(await page.isVisible('#login'), false);
    if (process.env.PANEL_SCREENSHOT) await page.screenshot({ path: process.env.PANEL_SCREENSHOT, fullPage: true });

    // Revoke after confirming: the row and the profile are gone.
    page.once('dialog', (d) => d.accept());
    await page.click('tr[data-name="tablet"] button.revoke');
    await page.waitForSelector('tr[data-name="tablet"]', { state: 'detached' });
    assert.match(await page.textContent('#message'), /отозвано/);
    assert.equal(await profile('tablet'), null);

    // The 401 of the wrong token is the only console complaint the page may cause.
    assert.deepEqual(problems.filter((p) => !/401/.test(p)), []);
  } finally {
    await context.close();
    panel.child.stdin.end();
    rmSync(work, { recursive: true, force: true });
  }
});
