// Headless Chromium on the Studio's pages, rendered over fixture data
// directories by tests/kavzeledge/studio_pages_server.cc under the pages'
// Content-Security-Policy: sections in order under their conditions, typed
// and fed markup shown as text, refused addresses absent, the promotion
// strip's timing, the account page's identifier check, and screenshots at
// laptop and phone widths kept in the build directory.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const binaryDir = process.env.ZELEDGE_BINARY_DIR;
const sourceDir = process.env.ZELEDGE_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../../..');
if (!binaryDir) {
  throw new Error('ZELEDGE_BINARY_DIR must name the build directory');
}
const shots = path.join(binaryDir, 'studio-pages-shots');
const SCRIPT = '<script>alert(1)</script>';
const IMG = '<img src=x onerror=alert(1)>';

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error("no Chromium found (install Debian's chromium)");
}

// A child that prints one JSON line once it listens and serves until its
// standard input closes.
function startChild(command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((done) => child.on('exit', (code) => done(code)));
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${command} did not come up`));
    }, 20000);
    ended.then((code) => reject(new Error(`${command} ended with ${code}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve({
        ...JSON.parse(line),
        stop: () => {
          child.stdin.end();
          return ended;
        },
      });
    });
  });
}

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `studio-pages-${name}-`));
}

function startPages(fixture, extra = []) {
  return startChild(path.join(binaryDir, 'tests', 'studio_pages_server'), [
    '--data',
    tempDir(fixture),
    '--fixture',
    fixture,
    ...extra,
  ]);
}

async function control(port, route, body) {
  const r = await fetch(`http://127.0.0.1:${port}${route}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(r.status, 200, route);
  return r.json();
}

let browser;
let empty;
let full;
let accounting;
let fake;

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
  fake = await startChild('python3', [
    path.join(sourceDir, 'tests/support/fake_accounting.py'),
    '--workdir',
    tempDir('fake-accounting'),
  ]);
  [empty, full, accounting] = await Promise.all([
    startPages('empty'),
    startPages('full', ['--company-work']),
    startPages('empty', ['--accounting', `http://127.0.0.1:${fake.port}`]),
  ]);
  await control(fake.port, '/control/member', { member_id: 'urn:zeledge:member:alpha', public_key: accounting.public_key });
});

after(async () => {
  await browser?.close();
  for (const child of [empty, full, accounting, fake]) {
    if (child) {
      assert.equal(await child.stop(), 0);
    }
  }
});

// A page that records dialogs, CSP violations and every scroll call the
// strip makes.
async function open(url, width = 1280) {
  const page = await browser.newPage({ viewport: { width, height: 900 } });
  const seen = { dialogs: [], violations: [], errors: [] };
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    d.dismiss();
  });
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
    window.__scrolls = [];
    for (const name of ['scrollBy', 'scrollTo']) {
      const original = Element.prototype[name];
      Element.prototype[name] = function (options) {
        window.__scrolls.push({ name, left: options?.left, behavior: options?.behavior });
        return original.call(this, options);
      };
    }
  });
  page.seen = seen;
  if (url) {
    await page.goto(url);
  }
  return page;
}

async function closeClean(page) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'no CSP violation');
  assert.deepEqual(page.seen.dialogs, [], 'no dialog');
  assert.deepEqual(page.seen.errors, [], 'no script error');
  await page.close();
}

const headings = (page) => page.locator('main h2').allTextContents();

// No attribute anywhere holds a javascript: or data: address, and no
// element carries an inline event handler.
async function assertNoActiveMarkup(page, scripts) {
  const found = await page.evaluate(() => {
    const bad = [];
    for (const el of document.querySelectorAll('*')) {
      for (const a of el.attributes) {
        const v = a.value.trim().toLowerCase();
        if (a.name.startsWith('on') || v.startsWith('javascript:') || v.startsWith('data:')) {
          bad.push(`${el.tagName} ${a.name}=${a.value}`);
        }
      }
    }
    return bad;
  });
  assert.deepEqual(found, []);
  assert.equal(await page.locator('script').count(), scripts);
  assert.equal(await page.locator('img').count(), 0);
}

test('with no outside source the index shows exactly its standing sections', async () => {
  for (const width of [1280, 390]) {
    const page = await open(`http://127.0.0.1:${empty.port}/`, width);
    assert.equal(await page.title(), 'Zerev Avediz');
    assert.equal(await page.locator('header.hero').count(), 1);
    assert.equal(await page.getAttribute('a.home-link', 'href'), '/home');
    assert.deepEqual(await headings(page), [
      'Ask your agents',
      'Pending decisions (0)',
      'Your model',
      'Agents',
      'Business book',
      'Rail',
      'Vudarir',
      'Wallet',
      'Propagation',
    ]);
    const body = await page.textContent('body');
    assert.match(body, /Nothing awaits your signature\./);
    assert.match(body, /No ERP book wired yet/);
    assert.match(body, /No rail kit yet/);
    assert.match(body, /My node: NOT_BOUND/);
    assert.match(body, /No wallet receipts yet/);
    assert.match(body, /No Vudarir decision has reached this node yet/);
    assert.match(body, /deterministic \(no model — supported\)/);
    assert.match(await page.textContent('footer'), /Local only · 127\.0\.0\.1 · your key never leaves this machine/);
    await assertNoActiveMarkup(page, 0);
    await page.screenshot({ path: path.join(shots, `index-empty-${width}.png`), fullPage: true });
    await closeClean(page);
  }
});

test('with every source the index shows each section under its condition, markup as text', async () => {
  for (const width of [1280, 390]) {
    const page = await open(`http://127.0.0.1:${full.port}/`, width);
    assert.deepEqual(await headings(page), [
      'Company work',
      "Today's course",
      'Free promo offers · claimable, not simulation',
      'Ask your agents',
      'KAV Harness · for the decisions that change the road',
      'Pending decisions (2)',
      'Your model',
      'Agents',
      'HALDEK',
      'Business book',
      'Rail',
      'Vudarir',
      'Wallet',
      'Propagation',
      'Your ZODerid standing',
    ]);
    assert.equal(await page.textContent('.vortan'), 'Your balance · 1,234,567 VORTAN');
    // Promotions: the fed title and giver are text; refused claim addresses
    // are left out, the offer reference standing in where there is one.
    const promos = page.locator('.promo');
    assert.equal(await promos.count(), 5);
    const titles = await page.locator('.promo h3').allTextContents();
    assert.ok(titles.includes(SCRIPT), titles.join(' | '));
    assert.ok((await page.locator('.promo .giver').allTextContents()).includes(IMG));
    const claims = await page.locator('.promo a[target=_blank]').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assert.equal(claims.length, 3);
    assert.ok(claims.every((h) => h.startsWith('https://promo.example/')));
    assert.equal(await page.locator('.promo:has-text("OFFER-BOTH")').count(), 0, 'a claim link wins over an offer ref');
    assert.equal(await page.getAttribute('a[title="approve offer OFFER-7 in your worker config"]', 'href'), '/');
    // The course: refused video and embed leave no player; the lesson opens
    // in a new tab without opener.
    assert.equal(await page.locator('video, iframe').count(), 0);
    assert.equal(await page.getAttribute('a:text("Open the lesson")', 'rel'), 'noopener noreferrer');
    assert.equal(await page.textContent('.coursegrid h3'), 'Lesson <b>one</b>');
    // Notices, the gate and the Vudarir.
    const pendingRows = page.locator('section:has(h2:text("Pending decisions")) tbody tr');
    assert.equal(await pendingRows.count(), 2);
    assert.equal(await pendingRows.nth(0).locator('td').nth(1).textContent(), IMG);
    assert.equal(await pendingRows.nth(1).locator('code').textContent(), SCRIPT);
    assert.equal(await pendingRows.nth(1).locator('td').nth(3).textContent(), '24 h window');
    assert.equal(await page.locator('section:has(h2:text("HALDEK")) tbody tr').count(), 8);
    const body = await page.textContent('body');
    assert.match(body, /2 more on the gate's read surface\./);
    assert.match(body, /My node: BOUND · ACTIVE · SUPERSEDED/);
    assert.match(body, /Positions 42 · offline verdict PASS\./);
    assert.equal(await page.locator('.module').count(), 2);
    assert.match(await page.locator('.module').first().textContent(), /kav\[core\].*PROMPT ONLY UNTRAINED/);
    // Ask: one radio per agent, the first chosen.
    const radios = page.locator('input[type=radio][name=agent]');
    assert.deepEqual(await radios.evaluateAll((rs) => rs.map((r) => [r.value, r.checked])), [
      ['kav', true],
      ['market-scout', false],
      ['faq', false],
    ]);
    await assertNoActiveMarkup(page, 1);
    await page.screenshot({ path: path.join(shots, `index-full-${width}.png`), fullPage: true });
    await closeClean(page);
  }
});

test('a question and a booth carrying markup come back as text on the answer page', async () => {
  const page = await open(`http://127.0.0.1:${full.port}/`);
  await page.click('label:has-text("market-scout")');
  await page.fill('#kav-question', `search suppliers: widgets ${IMG}`);
  await Promise.all([page.waitForURL('**/ask'), page.click('button:text("Ask")')]);
  assert.equal(await page.title(), 'Answer — Zerev Avediz');
  const answer = JSON.parse(await page.textContent('pre'));
  assert.equal(answer.agent, 'market-scout');
  const shown = await page.textContent('pre');
  assert.ok(shown.includes(SCRIPT), 'the booth offer is shown as typed');
  assert.ok(shown.includes(IMG.replaceAll('"', '\\"')), 'the question is shown as typed');
  await assertNoActiveMarkup(page, 0);
  await closeClean(page);
});

test('the promotion strip steps 301 px every 4.5 s, wraps near its end and pauses 9 s when touched', async () => {
  const page = await open(null, 390);
  // Time stands still but for runFor, so every tick is the test's.
  await page.clock.install({ time: new Date('2026-03-01T09:00:00Z') });
  await page.clock.pauseAt(new Date('2026-03-01T10:00:00Z'));
  await page.goto(`http://127.0.0.1:${full.port}/`);
  const calls = () => page.evaluate(() => window.__scrolls.splice(0));
  const strip = page.locator('.promostrip');
  await page.clock.runFor(4499);
  assert.deepEqual(await calls(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await calls(), [{ name: 'scrollBy', left: 301, behavior: 'smooth' }]);
  await page.waitForFunction(() => document.querySelector('.promostrip').scrollLeft === 301, null, { polling: 50 });
  // Each of the four gestures holds the strip for 9 s: the two ticks
  // within them pass, the next one scrolls.
  for (const gesture of ['mouseenter', 'touchstart', 'wheel', 'pointerdown']) {
    await page.clock.runFor(100);
    await strip.dispatchEvent(gesture);
    await page.clock.runFor(8900);
    assert.deepEqual(await calls(), [], gesture);
    await page.clock.runFor(4500);
    assert.deepEqual(await calls(), [{ name: 'scrollBy', left: 301, behavior: 'smooth' }], gesture);
  }
  // Within 4 px of the end it goes back to the start.
  await page.evaluate(() => {
    const s = document.querySelector('.promostrip');
    s.scrollLeft = s.scrollWidth - s.clientWidth - 3;
  });
  await page.clock.runFor(4500);
  assert.deepEqual(await calls(), [{ name: 'scrollTo', left: 0, behavior: 'smooth' }]);
  await page.waitForFunction(() => document.querySelector('.promostrip').scrollLeft === 0, null, { polling: 50 });
  await closeClean(page);
});

test('the account page checks the identifier before anything reaches the accounting service', async () => {
  const reads = async () =>
    (await control(fake.port, '/control/log')).log
      .filter((e) => e.path === '/accounting/challenge')
      .map((e) => e.body.operation);
  const url = (id) => `http://127.0.0.1:${accounting.port}/accounting?txn_id=${encodeURIComponent(id)}`;
  const refused = ['a'.repeat(63), 'A'.repeat(64), 'a'.repeat(65), `${'a'.repeat(57)}${SCRIPT.slice(0, 7)}`, SCRIPT];
  for (const id of refused) {
    const page = await open(url(id));
    assert.equal(await page.title(), 'Account · Studio');
    assert.match(await page.textContent('body'), /Transaction unavailable for this account\./);
    assert.equal(await page.inputValue('#txn_id'), id.slice(0, 64));
    await closeClean(page);
  }
  assert.ok(!(await reads()).includes('accounting.transaction'), 'no refused identifier was sent');

  const page = await open(url('0123456789abcdef'.repeat(4)));
  const figures = await page.locator('dl.figures').textContent();
  assert.equal(figures, 'Balance1.5 VORTANReserved0.5 VORTANAvailable1 VORTAN');
  assert.match(await page.textContent('body'), /Status: SETTLED/);
  assert.equal(await page.textContent('code'), '0123456789abcdef'.repeat(4));
  assert.ok((await reads()).includes('accounting.transaction'), 'a well-formed identifier is read');
  await page.screenshot({ path: path.join(shots, 'accounting-1280.png'), fullPage: true });
  await closeClean(page);

  const none = await open(`http://127.0.0.1:${empty.port}/accounting?txn_id=abc`);
  assert.match(await none.textContent('body'), /Accounting is not connected\./);
  await closeClean(none);
});

test('the home page and the list pages render their data as text', async () => {
  const home = await open(`http://127.0.0.1:${full.port}/home`);
  assert.equal(await home.title(), 'ZELedge Studio · Home');
  assert.deepEqual(await headings(home), ['Start here', 'Invite-only lab packs', 'How access works', 'For humans and AI agents']);
  assert.equal(await home.locator('a:has-text("Download"), a[download], a[href*="download" i]').count(), 0);
  assert.equal(await home.textContent('.btn.pending'), 'Public release in preparation');
  await home.screenshot({ path: path.join(shots, 'home-390.png'), fullPage: true });
  await home.setViewportSize({ width: 1280, height: 900 });
  await home.screenshot({ path: path.join(shots, 'home-1280.png'), fullPage: true });
  await closeClean(home);

  const pages = [
    ['book', 'Business book — Zerev Avediz', 'Business book'],
    ['rail', 'Rail — Zerev Avediz', 'Rail · what this edge can prove'],
    ['wallet', 'Wallet — Zerev Avediz', 'Wallet · what this company can prove alone'],
    ['propagation', 'Propagation — Zerev Avediz', 'Propagation · how decisions reach this node'],
  ];
  for (const [route, title, heading] of pages) {
    const page = await open(`http://127.0.0.1:${full.port}/${route}`);
    assert.equal(await page.title(), title);
    assert.equal(await page.textContent('h1'), heading);
    assert.equal(await page.getAttribute('a.back', 'href'), '/');
    assert.ok((await page.locator('tbody tr').count()) > 0, route);
    await assertNoActiveMarkup(page, 0);
    await page.screenshot({ path: path.join(shots, `${route}-1280.png`), fullPage: true });
    await closeClean(page);
  }
  const book = await open(`http://127.0.0.1:${full.port}/book`);
  assert.equal(await book.locator('tbody tr').nth(1).locator('td').nth(1).textContent(), IMG);
  const links = await book.locator('a:text("Own D4 copy (test)")').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(links, [`/edge/d4?event_key=${'e'.repeat(64)}`]);
  await closeClean(book);
});
