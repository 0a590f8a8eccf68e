// "Настроить серверы" end to end: the desktop window, in a host program on Qt's offscreen
// platform, starts the control service in its own process and opens a launch page; real headless
// Chromium follows the page and is signed in to the service, while the owner token stays off the
// command line and the environment of every process on the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../../../control/tests/ui_support.mjs';

const HOST = process.env.QUOLT_LAUNCH_HOST;

// The host's first line of output: the address the window asked the browser to open.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the window opened nothing: ' + out)), 30000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const end = out.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, end));
      }
    });
    child.on('exit', (code) => reject(new Error(`the window exited with ${code}: ${out}`)));
  });
}

function exited(child, limit) {
  if (child.exitCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the window did not close')), limit);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(signal ?? code);
    });
  });
}

// The command line and environment of every process we can read, searched for `secret`.
function scanProcesses(secret) {
  const holders = [];
  const seen = new Map();  // pid -> command line
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    for (const part of ['cmdline', 'environ']) {
      let bytes;
      try {
        bytes = readFileSync(`/proc/${pid}/${part}`);
      } catch {
        continue;  // ended meanwhile
      }
      if (part === 'cmdline') seen.set(Number(pid), bytes.toString().replaceAll('\0', ' '));
      if (bytes.includes(secret)) holders.push(`${pid}/${part}: ${seen.get(Number(pid)) ?? ''}`);
    }
  }
  return { holders, seen };
}

test('the window hands the browser the control service without exposing the owner token', { timeout: 180000 }, async () => {
  assert.ok(HOST, 'QUOLT_LAUNCH_HOST names the host program');
  const work = mkdtempSync(path.join(tmpdir(), 'quolt-launch-ui-'));
  const data = path.join(work, 'QuoltVPN');
  // The service must make its own token: one from the environment would be on display anyway.
  const env = { ...process.env, QT_QPA_PLATFORM: 'offscreen' };
  delete env.QUOLT_TOKEN;
  const host = spawn(HOST, [data], { stdio: ['pipe', 'pipe', 'inherit'], env });
  let context;
  try {
    const opened = await firstLine(host);
    assert.match(opened, /^file:\/\/\//, opened);
    const page = fileURLToPath(opened);
    assert.equal(page, path.join(data, 'launch', 'control.html'));
    assert.equal(statSync(page).mode & 0o777, 0o600);
    assert.equal(statSync(path.dirname(page)).mode & 0o777, 0o700);
    const token = readFileSync(path.join(data, 'control', 'control.token'), 'utf8').trim();
    assert.ok(token.length >= 32);
    assert.ok(!opened.includes(token));
    const [, port] = readFileSync(page, 'utf8').match(/http:\/\/127\.0\.0\.1:(\d+)\/#token=/);
    const service = `http://127.0.0.1:${port}/`;

    context = await launchBrowser(path.join(work, 'profile'));
    const tab = context.pages()[0] || await context.newPage();
    tab.setDefaultTimeout(20000);
    // The page forwards at once; the navigation the test waits for is the service's.
    await tab.goto(opened, { waitUntil: 'commit' });
    await tab.waitForSelector('#deployments .empty');
    assert.equal(await tab.isVisible('#login'), false);
    assert.equal(tab.url(), service);
    assert.equal(await tab.evaluate(() => window.sessionStorage.getItem('quolt-owner-token')), token);

    // While the window and the browser run: the token is on no command line and in no
    // environment, and the scan did see both of them.
    const { holders, seen } = scanProcesses(token);
    assert.deepEqual(holders, []);
    assert.ok(seen.has(host.pid), 'the window was scanned');
    assert.ok([...seen.values()].some((line) => line.includes('chromium')), 'the browser was scanned');

    await context.close();
    context = undefined;
    host.stdin.end();
    assert.equal(await exited(host, 20000), 0);
    assert.equal(existsSync(page), false, 'the launch page is removed with the window');
  } finally {
    if (context) await context.close().catch(() => {});
    if (host.exitCode === null) host.kill('SIGKILL');
    rmSync(work, { recursive: true, force: true });
  }
});
