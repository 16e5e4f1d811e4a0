// Headless Chromium on the desktop sidecar, as a desktop shell drives it: the
// real kavzeledge-desktop on a fresh data directory, its ready line opened
// in the browser, the guided setup finished, a document imported on the
// local edge and found in the business book, and an update check relayed to
// the parent and answered on the sidecar's standard input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const binaryDir = process.env.ZELEDGE_BINARY_DIR;
if (!binaryDir) {
  throw new Error('ZELEDGE_BINARY_DIR must name the build directory');
}
const desktop = path.join(binaryDir, 'kavzeledge-desktop');

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error("no Chromium found (install Debian's chromium)");
}

// The sidecar with its stdout read line by line; next() resolves with the
// next line, or rejects when none comes within the time-out.
function startSidecar(dataDir) {
  const child = spawn(desktop, ['--data', dataDir], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let buffered = '';
  let err = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (err += chunk));
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    let at;
    while ((at = buffered.indexOf('\n')) >= 0) {
      lines.push(buffered.slice(0, at));
      buffered = buffered.slice(at + 1);
      while (waiters.length > 0 && lines.length > 0) {
        waiters.shift()(lines.shift());
      }
    }
  });
  const ended = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  return {
    child,
    ended,
    stderr: () => err,
    next(ms = 20000) {
      if (lines.length > 0) {
        return Promise.resolve(lines.shift());
      }
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no line from the sidecar: ${err}`)), ms);
        waiters.push((line) => {
          clearTimeout(timer);
          resolve(line);
        });
      });
    },
    pending: () => lines.slice(),
    send: (text) => child.stdin.write(text + '\n'),
  };
}

// A buyer's contract of the built-in ACME table, as the ERP hands it over.
const IMPORT = {
  id: 'browser-c-1',
  role: 'BUYER',
  period: '2026-07',
  system: 'DUZI-ZOVOZO',
  document: {
    org: 'ACME',
    doc_no: 'browser-c-1',
    year: '2026',
    issued: '2026-07-20',
    kind: 'contract',
    total: '100.00',
    ccy: 'EUR',
  },
  contract_no: 'browser-c-1',
  counterparty_id: 'urn:zeledge:member:beta',
};

let dataDir;
let sidecar;
let browser;
let origin;
let readyUrl;

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kav-sidecar-'));
  sidecar = startSidecar(path.join(dataDir, 'data'));
  const ready = JSON.parse(await sidecar.next());
  readyUrl = ready.ready;
  const m = readyUrl.match(/^(http:\/\/127\.0\.0\.1:\d+)\/desktop-session\?token=[A-Za-z0-9_-]{43}$/);
  assert.ok(m, readyUrl);
  origin = m[1];
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  if (sidecar) {
    sidecar.send('stop');
    const ended = await sidecar.ended;
    assert.equal(ended.code, 0, sidecar.stderr());
    assert.deepEqual(sidecar.pending(), [], 'no further events');
  }
  if (dataDir) {
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
});

test('the ready link opens the setup; finishing it shows the Studio, whose edge imports a document the book shows', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(readyUrl);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal(await page.title(), 'Set up KAV Studio');
  assert.equal(await page.inputValue('input[name=api_key]'), '');
  assert.equal(await page.getAttribute('input[name=api_key]', 'autocomplete'), 'new-password');
  assert.equal(await page.inputValue('input[name=member_id]'), '');

  await Promise.all([page.waitForNavigation(), page.click('text=Skip AI setup and open my Studio')]);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.notEqual(await page.title(), 'Set up KAV Studio');
  assert.ok(await page.locator('a[href="/setup"]').count() > 0, 'the Studio links back to the setup');
  const prefs = JSON.parse(fs.readFileSync(path.join(dataDir, 'data', 'desktop-preferences.json'), 'utf8'));
  assert.deepEqual(prefs, { setup_complete: true });

  await Promise.all([page.waitForNavigation(), page.click('a[href="/edge"]')]);
  assert.equal(await page.title(), 'Local edge');
  await page.fill('textarea[name=counterparties]', 'urn:zeledge:member:beta');
  await Promise.all([page.waitForNavigation(), page.click('text=Save profile')]);
  await page.fill('textarea[name=document]', JSON.stringify(IMPORT));
  await Promise.all([page.waitForNavigation(), page.click('text=Import and seal locally')]);
  const imported = await page.textContent('body');
  assert.match(imported, /1 records/);

  await page.goto(origin + '/book');
  const book = await page.textContent('body');
  assert.match(book, /2026-07-20\s*urn:zeledge:member:beta\s*CONTRACT\s*100\.00 EUR\s*purchase\s*LOCAL_SEALED/);

  // A browser without the session cookie is turned away.
  const stranger = await browser.newPage();
  const refused = await stranger.goto(origin + '/book');
  assert.equal(refused.status(), 403);
  await stranger.close();
  await context.close();
});

test('an update check goes to the parent, and its answer enables the install choice', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(readyUrl);
  await page.goto(origin + '/setup');
  assert.match(await page.textContent('body'), /Updates have not been checked\./);

  await Promise.all([page.waitForNavigation(), page.click('text=Install update next time I open Studio')]);
  assert.match(await page.textContent('body'), /Signed updates are not configured for this preview yet\./);

  await Promise.all([page.waitForNavigation(), page.click('text=Check for updates')]);
  assert.match(await page.textContent('body'), /Update check requested\. Return to Setup to see the result\./);
  assert.equal(await sidecar.next(), '{"action": "check_update"}');

  sidecar.send('{"status":"Update ready","configured":true}');
  // The page refreshes itself to /setup after two seconds.
  await page.waitForURL(origin + '/setup', { timeout: 10000 });
  // The answer reaches the setup on the sidecar's own time: look again until
  // it shows (bounded).
  let shown = false;
  for (let i = 0; i < 50 && !shown; ++i) {
    shown = (await page.textContent('body')).includes('Update ready');
    if (!shown) {
      await page.goto(origin + '/setup');
    }
  }
  assert.ok(shown, 'the parent\'s status is shown');

  await Promise.all([page.waitForNavigation(), page.click('text=Install update next time I open Studio')]);
  assert.match(await page.textContent('body'), /Saved\. You can change this choice at any time\./);
  const prefs = JSON.parse(fs.readFileSync(path.join(dataDir, 'data', 'desktop-preferences.json'), 'utf8'));
  assert.equal(prefs.install_next_start, true);
  assert.equal(prefs.setup_complete, true);
  await context.close();
});
