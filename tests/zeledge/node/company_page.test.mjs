// Headless Chromium on the Studio's company page: it reads the boundary's
// mode, connects with the edge's wallet (the fenced signer child signs the
// fake gateway's challenge), shows the overview and logs out, all under the
// page's own Content-Security-Policy with no violation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';

const binaryDir = process.env.ZELEDGE_BINARY_DIR;
if (!binaryDir) {
  throw new Error('ZELEDGE_BINARY_DIR must name the build directory');
}

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error('no Chromium found (install Debian\'s chromium)');
}

let server;
let lines;
let browser;

function nextLine() {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the company server said nothing')), 30000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
  });
}

before(async () => {
  server = spawn(path.join(binaryDir, 'tests', 'kavzeledge_mirval_studio_test'), ['--serve-company'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  lines = readline.createInterface({ input: server.stdout });
  server.url = (await nextLine()).url;
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    server.kill('SIGKILL');
  }
});

test('the company page connects, shows the overview and logs out without a CSP violation', async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('error: ' + e.message));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text());
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  const response = await page.goto(server.url + '/mirval/company/');
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-security-policy'], /^default-src 'none'; script-src 'self';/);
  await page.waitForSelector('#connect:not([disabled])');
  assert.match(await page.textContent('#mode'), /member company-a · rail DISCONNECTED/);

  await page.click('#connect');
  await page.waitForSelector('#overview:not([hidden])', { timeout: 30000 });
  assert.equal(await page.textContent('#message'), 'Connected.');
  assert.equal(await page.textContent('#company'), 'company-a');
  assert.equal(await page.textContent('#work'), '1');
  assert.equal(await page.textContent('#rail'), 'DISCONNECTED (DISABLED)');

  await page.click('#logout');
  await page.waitForFunction(() => document.querySelector('#message').textContent === 'Signed out.');
  assert.equal(await page.isHidden('#overview'), true);

  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(problems, []);
  await page.close();

  server.stdin.end();
  assert.deepEqual(await nextLine(), { logouts: 1 });
});
