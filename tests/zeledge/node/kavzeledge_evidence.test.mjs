// Headless Chromium on `kavzeledge studio` with a rail edge over the fake
// company edge (tests/support/fake_rail_edge.py) and the agent "kav" over an
// offline pack: each answer page shows its evidence stamp, the evidence
// page lists the held action and then the sent one, and its refresh button
// gives the refresh message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { binaryDir } from './core.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kavzeledge = path.join(binaryDir, 'kavzeledge');
const fakeEdge = path.join(here, '..', '..', 'support', 'fake_rail_edge.py');

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error("no Chromium found (install Debian's chromium)");
}

async function freePort() {
  const probe = net.createServer();
  await new Promise((done) => probe.listen(0, '127.0.0.1', done));
  const { port } = probe.address();
  await new Promise((done) => probe.close(done));
  return port;
}

// The fake edge prints {"port": N} first and ends when its input closes.
function startEdge() {
  const child = spawn('python3', [fakeEdge], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve({ child, port: JSON.parse(line).port }));
    child.once('exit', (code) => reject(new Error(`the fake edge ended with ${code}`)));
  });
}

// `kavzeledge studio --config FILE`; resolves once it says where it serves.
function startStudio(configPath) {
  const child = spawn(kavzeledge, ['studio', '--config', configPath], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const ended = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => (err += c));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the Studio did not come up: ${err}`));
    }, 20000);
    ended.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`the Studio ended with ${code}: ${err}`));
    });
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (c) => {
      out += c;
      const m = out.match(/^Zerev Avediz on (http:\/\/127\.0\.0\.1:\d+) \u2014 Ctrl-C stops\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], ended, stderr: () => err });
      }
    });
  });
}

let dir;
let edge;
let studio;
let browser;

async function control(name, arg = {}) {
  const r = await fetch(`http://127.0.0.1:${edge.port}/control/${name}`, { method: 'POST', body: JSON.stringify(arg) });
  assert.equal(r.status, 200);
  return r.json();
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavzeledge-evidence-'));
  const data = path.join(dir, 'data');
  fs.mkdirSync(data, { mode: 0o700 });
  edge = await startEdge();
  const ports = await (await fetch(`http://127.0.0.1:${edge.port}/control/ports`)).json();
  fs.writeFileSync(
    path.join(data, 'rail-edge.json'),
    JSON.stringify({
      schema: 'studio-rail-edge.v1',
      provider: 'acme-studio',
      intake_url: `http://127.0.0.1:${edge.port}/v1/logs`,
      read_host: '127.0.0.1',
      read_port: ports.plane,
      timeout_seconds: 0.5,
    }),
  );
  fs.writeFileSync(
    path.join(dir, 'pack.json'),
    JSON.stringify([{ ref: 'S-7', text: 'We expand abroad only with a partner we already trust.' }]),
  );
  const configPath = path.join(dir, 'config.json');
  fs.writeFileSync(
    configPath,
    JSON.stringify({
      schema_v: 'kavzeledge-config.v1',
      member_id: 'urn:zeledge:member:acme',
      data_dir: data,
      foundry_mcp_url: `file://${path.join(dir, 'pack.json')}`,
      studio_port: await freePort(),
    }),
  );
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
  studio = await startStudio(configPath);
});

after(async () => {
  await browser?.close();
  if (studio && studio.child.exitCode === null) {
    studio.child.kill('SIGKILL');
  }
  if (edge) {
    const ended = new Promise((done) => edge.child.once('exit', done));
    edge.child.stdin.end();
    await ended;
  }
  if (dir) {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The index's ask form, filled and sent as an owner does; the answer the
// page shows.
async function ask(page, question) {
  await page.goto(studio.url);
  await page.check('input[name=agent][value="kav"]');
  await page.fill('textarea[name=question]', question);
  await Promise.all([page.waitForNavigation(), page.click('form[action="/ask"] button[type=submit]')]);
  return JSON.parse(await page.textContent('pre'));
}

test('answer pages show their stamps, the evidence page their actions and the refresh message', async () => {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(`${studio.url}/evidence`);
  assert.equal(await page.title(), 'Evidence \u2014 Zerev Avediz');
  assert.match(await page.textContent('body'), /No AI action recorded yet\. Ask an agent on the studio page\./);

  // The intake reads the body and never answers: the action is held, and
  // the answer says so in its stamp.
  await control('intake', { mode: 'hang' });
  const held = await ask(page, 'kav[Strategic]: expand abroad?');
  await control('intake', { mode: 'ok' });
  assert.equal(held.answered, true, JSON.stringify(held));
  assert.equal(held.module.module_id, 'strategic');
  assert.equal(held.evidence.state, 'RECORDED', JSON.stringify(held.evidence));
  assert.equal(held.evidence.local_seq, 1);
  assert.match(held.evidence.commitment, /^[0-9a-f]{64}$/);
  assert.match(held.evidence.send_error, /timed out/);

  await page.goto(`${studio.url}/evidence`);
  let body = await page.textContent('body');
  assert.match(body, /recorded 1 \(awaiting a matching edge record: 1\) · sent 0/);
  let rows = await page.locator('tbody tr').allTextContents();
  assert.equal(rows.length, 1);
  let cells = await page.locator('tbody tr >> nth=0').locator('td').allTextContents();
  assert.equal(cells[0], '1');
  assert.equal(cells[2], 'kav');
  assert.equal(cells[3], 'strategic');
  assert.equal(cells[4], held.evidence.commitment.slice(0, 16));
  assert.equal(cells[5], 'RECORDED');
  assert.match(cells[7], /timed out/);

  // The next answer goes through at once.
  const sent = await ask(page, 'abroad?');
  assert.equal(sent.evidence.state, 'SENT', JSON.stringify(sent.evidence));
  assert.equal(sent.evidence.local_seq, 2);
  assert.notEqual(sent.evidence.commitment, held.evidence.commitment);

  // The edge books both and finalises the first; the page's button refreshes.
  await control('ingest');
  await control('confirm', { seq: 1 });
  await page.goto(`${studio.url}/evidence`);
  assert.match(await page.textContent('body'), /Actions 2 · recorded 1 \(awaiting a matching edge record: 1\) · sent 1 · on edge 0/);
  await Promise.all([page.waitForNavigation(), page.click('form[action="/evidence/refresh"] button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/evidence/refresh');
  body = await page.textContent('body');
  assert.match(body, /Refreshed: matched 2, sent 0, held 0, confirmed 1, waiting 1\./);
  assert.doesNotMatch(body, /awaiting a matching edge record/);
  rows = await page.locator('tbody tr').all();
  assert.equal(rows.length, 2);
  const newest = await rows[0].locator('td').allTextContents();
  const oldest = await rows[1].locator('td').allTextContents();
  assert.deepEqual([newest[0], newest[4], newest[5]], ['2', sent.evidence.commitment.slice(0, 16), 'ON_EDGE']);
  assert.deepEqual([oldest[0], oldest[4], oldest[5]], ['1', held.evidence.commitment.slice(0, 16), 'CONFIRMED (not verified here)']);

  // Another refresh matches and sends nothing more; the newest still waits
  // for its confirmation.
  const again = await fetch(`${studio.url}/evidence/refresh`, { method: 'POST' });
  assert.equal(again.status, 200);
  assert.match(await again.text(), /Refreshed: matched 0, sent 0, held 0, confirmed 0, waiting 1\./);
  assert.deepEqual(dialogs, []);
  await page.close();

  studio.child.kill('SIGTERM');
  assert.deepEqual(await studio.ended, { code: 0, signal: null });
});
