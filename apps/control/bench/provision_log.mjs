// Measures the provisioning screen while its log holds 500 lines and keeps being polled: the long
// tasks (over 50 ms) Chromium reports, and the time each poll's render takes. Run by hand; the
// figures are for people, never asserted.
// Usage: node provision_log.mjs <build folder> [seconds]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', '..', 'tests', 'web', 'package.json'));
const { chromium } = require('playwright-core');

const build = process.argv[2];
const seconds = Number(process.argv[3] || 10);
if (!build) {
  console.error('usage: node provision_log.mjs <build folder> [seconds]');
  process.exit(2);
}
const TOKEN = 'bench-owner-token-0123456789-abcdefghijkl';
const work = mkdtempSync(path.join(tmpdir(), 'quolt-provision-bench-'));
const web = path.join(work, 'resources', 'apps', 'control', 'web');
mkdirSync(web, { recursive: true });
for (const name of ['index.html', 'app.js', 'app.css']) copyFileSync(path.join(here, '..', 'web', name), path.join(web, name));
// Long coloured lines, as an installer writes them, then a question that keeps the job running.
const script = path.join(work, 'script');
const lines = [];
for (let i = 0; i < 600; i += 1) lines.push(`info \x1b[36m[${i}]\x1b[0m ` + 'unpacking package contents '.repeat(6));
lines.push('prompt Trust this key? type YES: ', '');
writeFileSync(script, lines.join('\n'));

const service = spawn(path.join(build, 'test-bin', 'control_jobs_server'),
  [path.join(work, 'control'), path.join(work, 'resources'), path.join(build, 'test-bin', 'worker_standin')],
  { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, QUOLT_TOKEN: TOKEN, QUOLT_STANDIN_SCRIPT: script } });
const port = await new Promise((resolve, reject) => {
  let out = '';
  service.stdout.on('data', (chunk) => {
    out += chunk;
    const match = /^port (\d+)\n/.exec(out);
    if (match) resolve(Number(match[1]));
  });
  service.on('exit', () => reject(new Error('the service ended')));
});
const url = `http://127.0.0.1:${port}/`;
await fetch(url + 'api/deployments', {
  method: 'POST', headers: { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json' },
  body: JSON.stringify({ id: 'home', entry: '192.0.0.9', exit: '192.0.0.10' }),
});

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(`${url}#token=${TOKEN}`);
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.longTasks.push(entry.duration); })
      .observe({ type: 'longtask', buffered: true });
    // Time from a change of the log's text to the next frame after it.
    window.renders = [];
    const watch = new MutationObserver(() => {
      const start = performance.now();
      requestAnimationFrame(() => setTimeout(() => window.renders.push(performance.now() - start), 0));
    });
    window.watchLog = () => watch.observe(document.getElementById('provision-log'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('#deployments button:has-text("Настроить серверы")');
  await page.check('#provision-agree');
  await page.click('#provision-start');
  await page.waitForSelector('#provision-log');
  await page.evaluate(() => { window.longTasks = []; window.watchLog(); });
  await page.waitForSelector('#provision-question:not([hidden])');
  await page.waitForTimeout(seconds * 1000);
  const { longTasks, renders, shown } = await page.evaluate(() => ({
    longTasks: window.longTasks, renders: window.renders,
    shown: document.getElementById('provision-log').textContent.split('\n').length,
  }));
  const worst = (values) => (values.length ? Math.max(...values).toFixed(1) : '-');
  console.log(`log lines shown: ${shown}`);
  console.log(`log renders: ${renders.length}, slowest ${worst(renders)} ms`);
  console.log(`long tasks: ${longTasks.length}, longest ${worst(longTasks)} ms over ${seconds} s of polling`);
} finally {
  await browser.close();
  service.stdin.end();
  rmSync(work, { recursive: true, force: true });
}
