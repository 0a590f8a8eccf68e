// What the control service's browser tests share: the program installed into a temporary prefix,
// started on a free loopback port, and headless Chromium from Debian's package.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', '..', 'tests', 'web', 'package.json'));
const { chromium } = require('playwright-core');

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
export const TOKEN = 'ui-test-owner-token-0123456789-abcdefghij';

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The program and its web UI in a prefix of their own; returns the prefix.
export function install(work) {
  const prefix = path.join(work, 'prefix');
  execFileSync('cmake', ['--install', process.env.QUOLT_CONTROL_BUILD_DIR, '--prefix', prefix], { stdio: 'ignore' });
  return prefix;
}

// The standalone service on `port` with the test's owner token, once it says it listens.
export function startService(program, data, port, env = {}) {
  const child = spawn(program, ['--data', data, '--port', String(port)], {
    stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, QUOLT_TOKEN: TOKEN, ...env },
  });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the service did not start')), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out === 'QuoltVPN control listening\n') {
        clearTimeout(timer);
        resolve(child);
      }
    });
    child.on('exit', (code) => reject(new Error('the service exited with ' + code)));
  });
}

export function launchBrowser(profile, options = {}) {
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, args: FLAGS,
    viewport: { width: 1280, height: 900 }, ...options,
  });
}

// Collects what must not happen on a page: CSP violations, script errors and warnings, and
// requests that leave the service. Failed loads go to `refused` for the test to judge.
export function watchPage(page, url) {
  const problems = [];
  const refused = [];
  page.on('console', (m) => {
    if (/Content.Security.Policy|Refused to/i.test(m.text())) problems.push('CSP: ' + m.text());
    else if (m.type() === 'error' && /Failed to load resource/.test(m.text())) refused.push(m.location().url);
    else if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('request', (r) => { if (!r.url().startsWith(url) && !r.url().startsWith('blob:')) problems.push('request ' + r.url()); });
  return { problems, refused };
}

export function artifactsFolder(work) {
  const folder = process.env.QUOLT_ARTIFACTS || path.join(work, 'artifacts');
  mkdirSync(folder, { recursive: true });
  return folder;
}

// The text of the QR code in the image `selector` (the QR dialog's by default), once the page shows
// it from a blob: URL: redrawn at its own size, saved to `file` and decoded by zbarimg.
export async function shownQr(page, file, selector = '#qr-image') {
  await page.waitForFunction((query) => {
    const img = document.querySelector(query);
    return img && !img.hidden && img.src.startsWith('blob:') && img.complete && img.naturalWidth > 0;
  }, selector);
  const png = await page.evaluate((query) => {
    const img = document.querySelector(query);
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext('2d').drawImage(img, 0, 0);
    return canvas.toDataURL('image/png').split(',')[1];
  }, selector);
  writeFileSync(file, Buffer.from(png, 'base64'));
  return execFileSync('zbarimg', ['--raw', '-q', '-Sbinary', file], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
}
