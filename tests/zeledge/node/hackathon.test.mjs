// Headless Chromium on two desktop sidecars, each on its own data directory,
// against one real coordinator program: the live handshake as two owners do
// it on the hackathon screen (activate, create, join, confirm), the cards'
// texts, each action's message, hostile text shown as text, and the dispute
// sections with a fake Vudarir that answers and then goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const binaryDir = process.env.ZELEDGE_BINARY_DIR;
if (!binaryDir) {
  throw new Error('ZELEDGE_BINARY_DIR must name the build directory');
}
const desktop = path.join(binaryDir, 'kavzeledge-desktop');
const coordinatorProgram = path.join(binaryDir, 'kavzeledge-coordinator');
const here = path.dirname(fileURLToPath(import.meta.url));
const fakeVudarir = path.resolve(here, '../../support/fake_vudarir.py');

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error("no Chromium found (install Debian's chromium)");
}

// Lines of a child's stream; next() resolves with the next one or rejects
// after the time-out.
function lineReader(stream, what) {
  const lines = [];
  const waiters = [];
  let buffered = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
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
  return {
    next(ms = 20000) {
      if (lines.length > 0) {
        return Promise.resolve(lines.shift());
      }
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no line from ${what()}`)), ms);
        waiters.push((line) => {
          clearTimeout(timer);
          resolve(line);
        });
      });
    },
  };
}

function startSidecar(dataDir, coordinatorUrl) {
  const env = { ...process.env, ZELEDGE_HACKATHON_URL: coordinatorUrl };
  const child = spawn(desktop, ['--data', dataDir], { stdio: ['pipe', 'pipe', 'pipe'], env });
  let err = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (err += chunk));
  const out = lineReader(child.stdout, () => `the sidecar: ${err}`);
  // After its streams closed: everything it wrote has been read.
  const ended = new Promise((done) => child.on('close', (code, signal) => done({ code, signal })));
  return { child, ended, stderr: () => err, next: out.next, send: (text) => child.stdin.write(text + '\n') };
}

// The coordinator program on an ephemeral port; it names the port on
// standard error once it listens.
async function startCoordinator(dir) {
  const database = path.join(dir, 'hackathon.sqlite');
  const secret = path.join(dir, 'service.key');
  const issue = (member, name) =>
    execFileSync(coordinatorProgram, [
      '--database', database, '--secret', secret, '--issue-code',
      '--member-id', member, '--display-name', name, '--kind', 'team',
    ], { encoding: 'utf8' }).trim();
  const codes = { alpha: issue('urn:zeledge:member:alpha', 'Alpha GmbH'), beta: issue('urn:zeledge:member:beta', 'Beta AG') };
  const child = spawn(coordinatorProgram, ['--database', database, '--secret', secret, '--port', '0'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const err = lineReader(child.stderr, () => 'the coordinator');
  const marker = 'coordinator serving on 127.0.0.1:';
  for (;;) {
    const line = await err.next();
    const at = line.indexOf(marker);
    if (at >= 0) {
      return { child, codes, url: `http://127.0.0.1:${Number(line.slice(at + marker.length))}` };
    }
  }
}

async function startVudarir(workdir) {
  const child = spawn('python3', [fakeVudarir, '--workdir', workdir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const out = lineReader(child.stdout, () => 'the fake Vudarir');
  const { port } = JSON.parse(await out.next());
  const ended = new Promise((done) => child.on('exit', done));
  return { child, ended, url: `http://127.0.0.1:${port}` };
}

let root;
let coordinator;
let vudarir;
let browser;
const edges = {};

// One owner: a sidecar, its data directory and a browser with its session.
async function openEdge(name) {
  const dataDir = path.join(root, name);
  const sidecar = startSidecar(dataDir, coordinator.url);
  const ready = JSON.parse(await sidecar.next()).ready;
  const origin = ready.match(/^(http:\/\/127\.0\.0\.1:\d+)\//)[1];
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(ready);
  return { name, dataDir, sidecar, origin, context, page };
}

// Submits the form that holds the button, and waits for the answer page.
async function press(page, button, scope = page) {
  const [response] = await Promise.all([page.waitForNavigation(), scope.locator(`button:has-text("${button}")`).click()]);
  return response;
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'kav-hackathon-'));
  fs.mkdirSync(path.join(root, 'coordinator'));
  coordinator = await startCoordinator(path.join(root, 'coordinator'));
  fs.mkdirSync(path.join(root, 'vudarir'));
  vudarir = await startVudarir(path.join(root, 'vudarir'));
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
  for (const name of ['alpha', 'beta']) {
    fs.mkdirSync(path.join(root, name), { recursive: true });
    // A desk is configured from the start: before activation it must not show.
    fs.writeFileSync(path.join(root, name, 'hackathon-chamber.json'), JSON.stringify({ chamber_url: vudarir.url }));
    edges[name] = await openEdge(name);
  }
});

after(async () => {
  await browser?.close();
  for (const edge of Object.values(edges)) {
    edge.sidecar.send('stop');
    const ended = await edge.sidecar.ended;
    assert.equal(ended.code, 0, edge.sidecar.stderr());
  }
  coordinator?.child.kill('SIGTERM');
  if (vudarir && vudarir.child.exitCode === null) {
    vudarir.child.stdin.end();
    await vudarir.ended;
  }
  if (root) {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('two owners activate, create, join and confirm one deal on their own screens', async () => {
  const { alpha, beta } = edges;
  for (const edge of [alpha, beta]) {
    const answer = await edge.page.goto(edge.origin + '/hackathon');
    assert.equal(answer.status(), 200);
    assert.equal(await edge.page.title(), 'Live hackathon handshake · KAV Studio');
    // Only the activation form below the frame, though a desk is configured.
    assert.deepEqual(await edge.page.locator('h2').allTextContents(), ['Activate this edge']);
    assert.deepEqual(await edge.page.locator('form').evaluateAll((fs) => fs.map((f) => f.getAttribute('action'))),
      ['/hackathon/activate']);
    assert.equal(await edge.page.getAttribute('input[name=code]', 'autocomplete'), 'one-time-code');
    assert.equal(await edge.page.getAttribute('input[name=device_name]', 'maxlength'), '80');
  }

  // A wrong code is the coordinator's refusal, shown with its code.
  await alpha.page.fill('input[name=code]', 'NOT-A-CODE');
  await alpha.page.fill('input[name=device_name]', 'Alpha laptop');
  const refused = await press(alpha.page, 'Activate edge');
  assert.equal(refused.status(), 400);
  assert.match(await alpha.page.textContent('body'), /Could not complete this action: [A-Z_]+/);
  assert.deepEqual(await alpha.page.locator('h2').allTextContents(), ['Activate this edge']);

  for (const edge of [alpha, beta]) {
    await edge.page.fill('input[name=code]', coordinator.codes[edge.name]);
    await edge.page.fill('input[name=device_name]', `${edge.name} laptop`);
    const answer = await press(edge.page, 'Activate edge');
    assert.equal(answer.status(), 200);
    const body = await edge.page.textContent('body');
    assert.match(body, /This edge is activated\./);
    assert.deepEqual(await edge.page.locator('h2').allTextContents(),
      ['Activated edge', 'Start a deal', 'Join a deal', 'My deals', 'Vudarir requests', 'My disputes']);
    assert.match(body, /No deals yet\./);
    assert.match(body, /No open requests\./);
    assert.match(body, /None\./);
  }
  assert.match(await alpha.page.textContent('body'), /Alpha GmbH\s*urn:zeledge:member:alpha/);
  assert.equal(await alpha.page.inputValue('input[name=currency]'), 'EUR');

  // The description carries markup: it must come back as text.
  await alpha.page.evaluate(() => { window.__injected = false; });
  const description = '<script>window.__injected = true</script>Bolts & "nuts"';
  await alpha.page.fill('input[name=description], textarea[name=description]', description);
  await alpha.page.fill('input[name=amount]', '120.5');
  await alpha.page.fill('input[name=currency]', 'eur');
  assert.equal((await press(alpha.page, 'Create deal')).status(), 200);
  const created = await alpha.page.textContent('body');
  const m = created.match(/Deal created\. Give join code (\S+) to the second laptop\./);
  assert.ok(m, created);
  const joinCode = m[1];
  assert.match(created, new RegExp(`Status: WAITING_COUNTERPARTY · confirmations: 0/2 · parties: waiting for second edge`));
  assert.match(created, new RegExp(`Join code: ${joinCode}`));

  await beta.page.fill('input[name=join_code]', joinCode.toLowerCase());
  assert.equal((await press(beta.page, 'Join deal')).status(), 200);
  const joined = await beta.page.textContent('body');
  assert.match(joined, /Joined\. Both laptops must now confirm the exact deal\./);
  const card = beta.page.locator('article', { has: beta.page.locator('button:has-text("Confirm this exact deal")') });
  assert.equal(await card.locator('h3').textContent(), description);
  assert.equal(await beta.page.evaluate(() => window.__injected), undefined, 'the description ran no script');
  assert.match(await card.textContent(), /120\.50 EUR/);
  assert.match(await card.textContent(),
    /Status: AWAITING_SIGNATURES · confirmations: 0\/2 · parties: urn:zeledge:member:alpha · urn:zeledge:member:beta/);
  assert.doesNotMatch(await card.textContent(), /Join code:/, 'only the creator sees the code');

  for (const edge of [alpha, beta]) {
    await edge.page.goto(edge.origin + '/hackathon');
    assert.equal(await edge.page.evaluate(() => window.__injected), undefined);
    assert.equal(await edge.page.locator('h3', { hasText: '<script>' }).count(), 1);
    assert.equal((await press(edge.page, 'Confirm this exact deal')).status(), 200);
    assert.match(await edge.page.textContent('body'),
      /Your signature is recorded\. Refresh until the second signature and rail receipt arrive\./);
    assert.equal(await edge.page.locator('button:has-text("Confirm this exact deal")').count(), 0,
      'no confirm button once this edge confirmed');
  }
  for (const edge of [alpha, beta]) {
    await edge.page.click('a:has-text("Refresh status")');
    await edge.page.waitForLoadState();
    const text = await edge.page.locator('article').first().textContent();
    assert.match(text, /Status: CONFIRMED · confirmations: 2\/2 · parties: urn:zeledge:member:alpha · urn:zeledge:member:beta/);
    assert.match(text, /Rail: CONFIRMED_PENDING_RAIL/);
    assert.equal(await edge.page.locator('button:has-text("Confirm this exact deal")').count(), 0);
    // Without a rail the deal is never witnessed: no dispute form.
    assert.equal(await edge.page.locator('form[action="/hackathon/dispute"]').count(), 0);
  }
});

test('the Vudarir sections: a request with markup, each desk action, and the Vudarir gone', async () => {
  const { alpha } = edges;
  const claim = '<script>window.__injected = true</script><img src=x onerror="window.__injected=2">short delivery';
  const setAnswers = await fetch(vudarir.url + '/control/set', {
    method: 'POST',
    body: JSON.stringify({
      inbox: [{ case_id: 'case-7', deal_id: 'deal-0123456789abcdef0123456789abcdef', filed_by: 'urn:zeledge:member:beta',
        claim, requested: 'the <b>delivery</b> note', revision: 3 }],
    }),
  });
  assert.equal(setAnswers.status, 200);
  const page = alpha.page;
  await page.goto(alpha.origin + '/hackathon');
  await page.evaluate(() => { window.__injected = undefined; });
  const request = page.locator('article', { hasText: 'Documentation requested · case-7' });
  assert.equal(await request.locator('blockquote').textContent(), claim);
  assert.equal(await request.locator('img').count(), 0);
  assert.match(await request.textContent(), /The Vudarir asks: the <b>delivery<\/b> note/);
  assert.match(await request.textContent(), /Deal deal-0123456789abcdef0123456789abcdef · opened by urn:zeledge:member:beta/);
  assert.match(await request.textContent(), /They go with your answer: the folder is empty/);
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  await request.locator('input[name=reason]').fill('We never <b>agreed</b>');
  assert.equal((await press(page, 'Refuse to hand in', request)).status(), 200);
  assert.match(await page.textContent('body'), /Your refusal is recorded by the Vudarir as a refusal\./);
  const log = (await (await fetch(vudarir.url + '/control/log')).json()).log;
  const respond = log.filter((e) => e.method === 'POST' && e.path === '/v1/disputes/case-7/respond');
  assert.equal(respond.length, 1);
  assert.ok(respond[0].verified, 'the refusal is signed by this edge');
  assert.equal(respond[0].member, 'urn:zeledge:member:alpha');

  // A hand-in needs the deal's witnessed evidence, which this coordinator
  // never has; the decision is one the Vudarir does not know.
  for (const button of ['Hand in my record and these documents', 'Fetch and check the decision']) {
    if (button.startsWith('Fetch')) {
      // No case yet: post the decision form by hand.
      await page.evaluate(() => {
        const f = document.createElement('form');
        f.method = 'post';
        f.action = '/hackathon/decision';
        f.innerHTML = '<input name="case_id" value="case-7"><button>Fetch and check the decision</button>';
        document.body.append(f);
      });
    }
    const answer = await press(page, button, page.locator('form').filter({ hasText: button }).first());
    assert.equal(answer.status(), 400);
    assert.match(await page.textContent('body'), /Could not complete this action: [A-Z_]+/);
  }

  // Another path under /hackathon/ is refused by name.
  await page.evaluate(() => {
    const f = document.createElement('form');
    f.method = 'post';
    f.action = '/hackathon/nonsense';
    f.innerHTML = '<button>Nonsense</button>';
    document.body.append(f);
  });
  assert.equal((await press(page, 'Nonsense')).status(), 400);
  assert.match(await page.textContent('body'), /Could not complete this action: UNKNOWN_ACTION/);

  // The Vudarir goes away: one section says so, the rest of the page stays.
  vudarir.child.stdin.end();
  await vudarir.ended;
  await page.goto(alpha.origin + '/hackathon');
  assert.deepEqual(await page.locator('h2').allTextContents(),
    ['Activated edge', 'Start a deal', 'Join a deal', 'My deals', 'Vudarir']);
  assert.match(await page.textContent('body'), /The Vudarir is not reachable right now\./);
  assert.equal(await page.locator('article h3', { hasText: '<script>' }).count(), 1, 'the deals still show');
});

// The coordinator program cannot witness a deal (it has no rail gate or
// door); the fixture's coordinator in its own process can.
test('a witnessed deal offers the dispute form; filing one shows the claim as text', async () => {
  const work = path.join(root, 'vudarir-witnessed');
  fs.mkdirSync(work);
  const chamber = await startVudarir(work);
  const token = 'e2e-hackathon-witnessed-token-0123456789abcdef';
  const fixture = spawn(path.join(binaryDir, 'tests', 'hackathon_witnessed_fixture'),
    ['--vudarir', chamber.url, '--token', token], { stdio: ['pipe', 'pipe', 'inherit'] });
  const fixtureEnded = new Promise((done) => fixture.on('exit', done));
  try {
    const out = lineReader(fixture.stdout, () => 'the witnessed fixture');
    const { ready, deal_id: dealId } = JSON.parse(await out.next(60000));
    const origin = ready.match(/^(http:\/\/127\.0\.0\.1:\d+)\//)[1];
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(ready);
    await page.goto(origin + '/hackathon');
    await page.evaluate(() => { window.__injected = undefined; });
    const card = page.locator('article', { hasText: 'Rail: WITNESSED' });
    assert.equal(await card.count(), 1);
    assert.equal(await card.locator('h3').textContent(), '<script>window.__injected = true</script>200 cups');
    assert.match(await card.textContent(), /Status: CONFIRMED · confirmations: 2\/2/);
    assert.equal(await card.locator('button:has-text("Confirm this exact deal")').count(), 0);
    assert.equal(await card.locator('form[action="/hackathon/dispute"]').count(), 1);
    assert.equal(await card.locator('textarea[name=claim]').getAttribute('maxlength'), '12000');

    await fetch(chamber.url + '/control/set', { method: 'POST', body: JSON.stringify({ case_id: 'case-42' }) });
    const claim = '<script>window.__injected = true</script>Only 150 cups <b>arrived</b>';
    await card.locator('textarea[name=claim]').fill(claim);
    assert.equal((await press(page, 'Open a dispute at the Vudarir', card)).status(), 200);
    assert.match(await page.textContent('body'),
      /Dispute opened: case-42\. The Vudarir now asks the other party for its record\./);
    const mine = page.locator('article', { hasText: 'Dispute case-42' });
    assert.match(await mine.textContent(), new RegExp(`Deal ${dealId}`));
    assert.equal(await mine.locator('blockquote').textContent(), claim);
    assert.equal(await mine.locator('b').count(), 0, 'the claim\'s markup is text');
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    const filed = (await (await fetch(chamber.url + '/control/log')).json()).log
      .filter((e) => e.method === 'POST' && e.path === '/v1/disputes');
    assert.equal(filed.length, 1);
    assert.ok(filed[0].verified, 'the dispute is signed by this edge');
    assert.equal(filed[0].body.claim, claim);

    // The decision is not there yet: its refusal is the page's message.
    assert.equal((await press(page, 'Fetch and check the decision', mine)).status(), 400);
    assert.match(await page.textContent('body'), /Could not complete this action: [A-Z_]+/);
    await context.close();
  } finally {
    fixture.stdin.end();
    await fixtureEnded;
    chamber.child.stdin.end();
    await chamber.ended;
  }
});

test('a coordinator address that is neither https nor this machine stops the sidecar before it serves', async () => {
  const sidecar = startSidecar(path.join(root, 'plain-http'), 'http://coordinator.example');
  const ended = await sidecar.ended;
  assert.equal(ended.code, 1);
  assert.match(sidecar.stderr(), /HACKATHON_URL_REQUIRES_TLS/);
  await assert.rejects(sidecar.next(100), 'no ready line');
});
