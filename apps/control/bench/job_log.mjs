// The provisioning screen's live log in headless Chromium under a fast job: every poll brings 100
// new coloured installer lines into the service's 500-line window. The page is the real one from
// the staged control program; the job routes answer from this script (page.route), so only the
// browser's work is measured. Prints the frame gaps seen while the log scrolls; run by hand, the
// figures are for people, never asserted.
// Usage: node apps/control/bench/job_log.mjs <build folder> [polls]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TOKEN, freePort, launchBrowser, startService } from '../tests/ui_support.mjs';

const build = process.argv[2];
const polls = Number(process.argv[3] || 60);
if (!build) {
  console.error('usage: job_log.mjs <build folder> [polls]');
  process.exit(2);
}
const perPoll = 100;
const JOB = 'ab'.repeat(12);
const line = (n) => `\x1b[1;3${n % 8}m[${String(n).padStart(6, '0')}]\x1b[0m Setting up package-${n} (1.${n}-1) ...\tdone`;

const work = mkdtempSync(path.join(tmpdir(), 'quolt-job-log-bench-'));
const port = await freePort();
const service = await startService(path.join(build, 'bin', 'quoltvpn-control'), path.join(work, 'control'), port);
const url = `http://127.0.0.1:${port}`;
await fetch(url + '/api/deployments', {
  method: 'POST', body: JSON.stringify({ id: 'bench', entry: '8.8.8.8', exit: '1.1.1.1' }),
  headers: { Authorization: 'Bearer ' + TOKEN, 'Content-Type': 'application/json' },
});
const context = await launchBrowser(path.join(work, 'profile'));
try {
  const page = context.pages()[0] || await context.newPage();
  let served = 0;
  await page.route(url + '/api/provision', (route) => route.fulfill({ json: { id: JOB } }));
  await page.route(`${url}/api/jobs/${JOB}`, (route) => {
    served += 1;
    const last = served * perPoll;
    const logs = [];
    for (let n = Math.max(1, last - 499); n <= last; n += 1) logs.push(line(n));
    route.fulfill({ json: { id: JOB, deployment: 'bench', status: served >= polls ? 'success' : 'running', logs, prompt: null } });
  });
  await page.goto(`${url}/#token=${encodeURIComponent(TOKEN)}`);
  await page.click('li.deployment[data-id="bench"] button.provision');
  await page.check('#section-provision [name=confirm]');
  await page.evaluate(() => {
    window.gaps = [];
    let before = performance.now();
    const frame = (now) => {
      window.gaps.push(now - before);
      before = now;
      if (!document.querySelector('#job .job-end:not([hidden])')) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const started = Date.now();
  await page.click('#section-provision button.start');
  await page.waitForSelector('#job .job-end:not([hidden])', { timeout: polls * 3000 });
  const gaps = (await page.evaluate(() => window.gaps)).sort((a, b) => a - b);
  const at = (q) => gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))].toFixed(1);
  console.log(`${polls} polls of ${perPoll} new lines in ${((Date.now() - started) / 1000).toFixed(1)} s; `
    + `${gaps.length} frames; gap median ${at(0.5)} ms, 99th percentile ${at(0.99)} ms, longest ${gaps.at(-1).toFixed(1)} ms; `
    + `frames over 50 ms: ${gaps.filter((g) => g > 50).length}`);
} finally {
  await context.close();
  service.kill('SIGINT');
  rmSync(work, { recursive: true, force: true });
}
