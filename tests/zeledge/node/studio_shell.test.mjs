// Headless Chromium and curl on the Studio shell served from fixtures with
// the real edge worker: the session link, a hostile page on a second
// loopback port, the import journey through the local edge page with a
// killed worker, and no CSP violation or dialog on any page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const binaryDir = process.env.ZELEDGE_BINARY_DIR;
if (!binaryDir) {
  throw new Error('ZELEDGE_BINARY_DIR must name the build directory');
}
const TOKEN = 'fixtureTOKEN0123456789abcdefghijklmnopqrstuv';

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error("no Chromium found (install Debian's chromium)");
}

// The fixture program: its ready URL, and one answer line per command.
function startStudio(dataDir) {
  const child = spawn(path.join(binaryDir, 'tests', 'studio_shell_fixture'), ['--data', dataDir, '--token', TOKEN], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const ended = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  return next().then((ready) => ({
    ready: ready.ready,
    base: new URL(ready.ready).origin,
    port: Number(new URL(ready.ready).port),
    command: (line) => {
      const answer = next();
      child.stdin.write(line + '\n');
      return answer;
    },
    stop: () => {
      child.stdin.end();
      return ended;
    },
  }));
}

function curl(args) {
  return new Promise((resolve, reject) =>
    execFile('curl', ['-s', ...args], (error, stdout) => (error ? reject(error) : resolve(stdout))),
  );
}

// Whether a process has ended (gone, or a zombie waiting to be reaped).
function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] === 'Z';
  } catch {
    return true;
  }
}

async function until(check, what) {
  for (let i = 0; i < 500; i += 1) {
    if (check()) {
      return;
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`gave up waiting for ${what}`);
}

// The length of a form field's value as Chromium encodes it.
function encodedLength(text) {
  return new URLSearchParams({ document: text }).toString().length - 'document='.length;
}

let dataDir;
let studio;
let browser;

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'studio-shell-node-'));
  studio = await startStudio(dataDir);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  if (studio) {
    const { code } = await studio.stop();
    assert.equal(code, 0);
  }
  fs.rmSync(dataDir, { recursive: true, force: true });
});

// A browser context logged in by the session link, watching every page it
// opens for CSP violations, console errors of the policy and dialogs.
async function session() {
  const context = await browser.newContext();
  const seen = { violations: [], dialogs: [] };
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`csp-violation ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  context.on('page', (page) => {
    page.on('console', (m) => {
      if (/Content Security Policy|csp-violation/.test(m.text())) {
        seen.violations.push(m.text());
      }
    });
    page.on('dialog', (d) => {
      seen.dialogs.push(d.message());
      d.dismiss();
    });
  });
  const page = await context.newPage();
  const response = await page.goto(studio.ready);
  assert.equal(response.status(), 200);
  assert.equal(new URL(page.url()).pathname, '/');
  return { context, page, seen };
}

test('the session link answers 303 with the cookie; without it every path is refused', async () => {
  const head = await curl(['-i', studio.ready]);
  assert.equal(
    head,
    'HTTP/1.1 303 See Other\r\n' +
      'Content-Type: text/html; charset=utf-8\r\n' +
      'Content-Length: 0\r\n' +
      `Set-Cookie: studio_${TOKEN.slice(0, 12)}=${TOKEN}; HttpOnly; SameSite=Lax; Path=/\r\n` +
      'Location: /\r\n' +
      'Referrer-Policy: no-referrer\r\n' +
      'Cache-Control: no-store\r\n' +
      '\r\n',
  );
  for (const target of ['/', '/edge', '/book', `/desktop-session?token=${TOKEN}x`, '/desktop-session']) {
    const out = await curl(['-i', studio.base + target]);
    assert.match(out, /^HTTP\/1\.1 403 Forbidden\r\n/, target);
    assert.ok(out.endsWith('\r\n\r\nOpen this Studio from the desktop application.'), target);
  }
  const cookie = `studio_${TOKEN.slice(0, 12)}=${TOKEN}`;
  assert.match(await curl(['-i', '-b', cookie, studio.base + '/home']), /^HTTP\/1\.1 200 OK\r\n/);
});

test('a hostile page on another loopback port cannot save a model', async () => {
  const { context, page, seen } = await session();
  // The owner saves a local model on the Studio's own form.
  await page.fill('input[name=base_url]', 'http://127.0.0.1:11434/v1');
  await page.fill('input[name=model_id]', 'owner-model');
  const [saved] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/model')),
    page.click('form[action="/model"] button'),
  ]);
  assert.equal(saved.status(), 200);
  const profile = path.join(dataDir, 'model-profile.json');
  const before = fs.readFileSync(profile);
  assert.match(before.toString(), /owner-model/);

  const hostile = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(
      `<!doctype html><form method="post" action="${studio.base}/model">` +
        '<input name="base_url" value="http://127.0.0.1:9/v1"><input name="model_id" value="attacker">' +
        '</form><script>document.forms[0].submit()</script>',
    );
  });
  await new Promise((r) => hostile.listen(0, '127.0.0.1', r));
  try {
    const attack = await context.newPage();
    const [answer] = await Promise.all([
      attack.waitForResponse((r) => r.url() === `${studio.base}/model`),
      attack.goto(`http://127.0.0.1:${hostile.address().port}/`),
    ]);
    assert.equal(answer.status(), 403);
    assert.match(await answer.text(), /cross-origin POST/);
    assert.deepEqual(fs.readFileSync(profile), before);
  } finally {
    hostile.close();
  }
  assert.deepEqual(seen.dialogs, []);
  await context.close();
});

test('importing through the edge page seals, shows the row once, and survives a killed worker', async () => {
  const { context, page, seen } = await session();
  const bodies = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/edge/import')) {
      bodies.push(r.postData().length);
    }
  });
  // The document padded with blanks so that the whole form body has the
  // size asked for.
  async function importDocument(id, number, bodyBytes) {
    const request = JSON.stringify(await studio.command(`sample ${id} ${number}`));
    const pad = bodyBytes - 'document='.length - encodedLength(request);
    assert.ok(pad >= 0);
    await page.goto(studio.base + '/edge');
    await page.fill('textarea[name=document]', request + ' '.repeat(pad));
    await Promise.all([page.waitForNavigation(), page.click('form[action="/edge/import"] button')]);
    return page.textContent('body');
  }
  async function bookRows() {
    await page.goto(studio.base + '/book');
    return page.locator('table tbody tr').count();
  }

  assert.match(await importDocument('imp-8193', 'C-8193', 8193), /Saved\. LOCAL_SEALED/);
  assert.match(await importDocument('imp-60000', 'C-60000', 60000), /Saved\. LOCAL_SEALED/);
  assert.deepEqual(bodies, [8193, 60000]);
  assert.equal(await bookRows(), 2);
  assert.match(await page.textContent('table'), /sim-/);

  // The same import identity again changes nothing.
  assert.match(await importDocument('imp-8193', 'C-8193', 8193), /Saved\. LOCAL_SEALED/);
  assert.equal(await bookRows(), 2);

  // A document that does not parse is refused with the page's message.
  await page.goto(studio.base + '/edge');
  await page.fill('textarea[name=document]', '{not json');
  await Promise.all([page.waitForNavigation(), page.click('form[action="/edge/import"] button')]);
  assert.match(await page.textContent('body'), /Import refused\. Check source, identity and document fields\./);

  // A killed worker is replaced at the next request and reopens its book.
  const { pid } = await studio.command('pid');
  assert.ok(pid > 0);
  process.kill(pid, 'SIGKILL');
  await until(() => ended(pid), 'the killed worker');
  await page.goto(studio.base + '/edge');
  assert.match(await page.textContent('body'), /2 records · \d+ local seals/);
  const replaced = await studio.command('pid');
  assert.ok(replaced.pid > 0 && replaced.pid !== pid);
  assert.equal(await bookRows(), 2);

  assert.deepEqual(seen.violations, []);
  assert.deepEqual(seen.dialogs, []);
  await context.close();
});

test('no page violates the CSP or opens a dialog', async () => {
  const { context, page, seen } = await session();
  const paths = [
    '/',
    '/home',
    '/accounting',
    '/accounting?txn_id=' + 'a'.repeat(64),
    '/book',
    '/rail',
    '/wallet',
    '/propagation',
    '/partner-guide',
    '/edge',
    '/evidence',
    '/no/such/page',
  ];
  for (const p of paths) {
    const response = await page.goto(studio.base + p);
    assert.equal(response.status(), 200, p);
    assert.match(response.headers()['content-security-policy'], /frame-ancestors 'none'/, p);
  }
  // The promotion strip's script runs under the policy: it is on the index.
  await page.goto(studio.base + '/');
  assert.equal(await page.locator('script').count(), 1);
  // The answer page of an ask, and a refused D4 download.
  await page.goto(studio.base + '/');
  await page.fill('textarea[name=question]', '<img src=x onerror=alert(1)>');
  await Promise.all([page.waitForNavigation(), page.click('form[action="/ask"] button')]);
  assert.match(await page.textContent('body'), /no agent named/);
  const d4 = await page.goto(studio.base + '/edge/d4?event_key=' + 'A'.repeat(64));
  assert.equal(d4.status(), 404);
  assert.equal(await page.textContent('body'), 'Verified D4 copy is not available for this event.');
  assert.deepEqual(seen.violations, []);
  assert.deepEqual(seen.dialogs, []);
  await context.close();
});
