// Headless Chromium on the evidence page, served over a real rail edge that
// talks to the fake company edge (tests/support/fake_rail_edge.py): the page
// without settings, a held action, a confirmed row with its UTC period, a
// provider name holding markup shown as text, and the refresh message.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const binaryDir = process.env.ZELEDGE_BINARY_DIR;
const server = path.join(binaryDir, 'tests', 'kavzeledge_evidence_page_test');
const fake = path.join(here, '..', '..', 'support', 'fake_rail_edge.py');

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error('no Chromium found');
}

// Starts a child that prints {"port": N} first; ends when its input closes.
function startChild(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve({ child, port: JSON.parse(line).port }));
    child.once('exit', (code) => reject(new Error(`${cmd} ended with ${code}`)));
  });
}

async function stopChild(c) {
  if (c) {
    const ended = new Promise((done) => c.child.once('exit', done));
    c.child.stdin.end();
    await ended;
  }
}

let edge;
let browser;
const children = [];

async function control(name, arg = {}) {
  const r = await fetch(`http://127.0.0.1:${edge.port}/control/${name}`, { method: 'POST', body: JSON.stringify(arg) });
  assert.equal(r.status, 200);
  return r.json();
}

async function studio(settings) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zeledge-evidence-'));
  if (settings) {
    fs.writeFileSync(path.join(dir, 'rail-edge.json'), JSON.stringify(settings));
  }
  const s = await startChild(server, ['--serve-evidence', dir]);
  children.push(s);
  return `http://127.0.0.1:${s.port}`;
}

before(async () => {
  edge = await startChild('python3', [fake]);
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  for (const c of children) {
    await stopChild(c);
  }
  await stopChild(edge);
});

test('without rail-edge.json the page says so and a refresh is not found', async () => {
  const url = await studio(null);
  const page = await browser.newPage();
  await page.goto(`${url}/evidence`);
  assert.equal(await page.title(), 'Evidence \u2014 Zerev Avediz');
  const body = await page.textContent('body');
  assert.match(body, /\u2190 back to the studio/);
  assert.match(body, /Not connected to an edge: no rail-edge\.json in the data directory\./);
  assert.equal(await page.locator('form').count(), 0);
  const r = await fetch(`${url}/evidence/refresh`, { method: 'POST' });
  assert.equal(r.status, 404);
  assert.match(await r.text(), /Not connected to an edge/);
  await page.close();
});

test('a held action, then a confirmed row, with the provider shown as text', async () => {
  const ports = await (await fetch(`http://127.0.0.1:${edge.port}/control/ports`)).json();
  const url = await studio({
    schema: 'studio-rail-edge.v1',
    provider: '<b>prov</b>',
    intake_url: `http://127.0.0.1:${edge.port}/v1/logs`,
    read_host: '127.0.0.1',
    read_port: ports.plane,
    timeout_seconds: 0.5,
  });
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(`${url}/evidence`);
  assert.match(await page.textContent('body'), /No AI action recorded yet\. Ask an agent on the studio page\./);
  assert.equal(await page.textContent('code >> nth=0'), '<b>prov</b>');
  assert.equal(await page.locator('code b').count(), 0);

  // The intake reads the body and never answers: the action is held.
  await control('intake', { mode: 'hang' });
  await fetch(`${url}/test/ask`, { method: 'POST', body: 'first question' });
  await control('intake', { mode: 'ok' });
  await page.goto(`${url}/evidence`);
  let body = await page.textContent('body');
  assert.match(body, /recorded 1 \(awaiting a matching edge record: 1\) · sent 0/);
  assert.match(body, /edge reachable · records 0/);

  // A second answer goes through; the edge books both and finalises the first.
  await fetch(`${url}/test/ask`, { method: 'POST', body: 'second question' });
  await control('ingest');
  await control('confirm', { seq: 1 });
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  body = await page.textContent('body');
  assert.match(body, /Refreshed: matched 2, sent 0, held 0, confirmed 1, waiting 1\./);
  assert.doesNotMatch(body, /awaiting a matching edge record/);
  assert.match(body, /confirmed by the edge 1/);

  // Newest first: row 2 on the edge, row 1 confirmed with its period.
  const rows = await page.locator('tbody tr').all();
  assert.equal(rows.length, 2);
  const cells = async (row) => (await row.locator('td').allTextContents());
  const second = await cells(rows[0]);
  const first = await cells(rows[1]);
  assert.equal(second[0], '2');
  assert.equal(second[5], 'ON_EDGE');
  assert.equal(second[7], 'PENDING');
  assert.equal(first[0], '1');
  assert.equal(first[5], 'CONFIRMED (not verified here)');
  assert.equal(first[6], '1');
  assert.ok(first[7].startsWith('2026-09-21 14:13:20Z · cell gen 7 · seal '), first[7]);
  assert.match(first[1], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ$/);
  assert.equal(first[4].length, 16);
  assert.equal(await page.locator('script').count(), 0);
  assert.deepEqual(dialogs, []);
  await page.close();
});
