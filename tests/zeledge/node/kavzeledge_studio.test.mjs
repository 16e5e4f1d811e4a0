// `kavzeledge studio` against its outside sources on 127.0.0.1: the Vudarir,
// the wallet balance, the booth surface, the register (the official MCP SDK,
// tests/support/register_kav_mcp.mjs) and the company's model (a small
// OpenAI-compatible fake). Headless Chromium reads the index and the ask
// answers; each source is then stopped and the next load shows its honest
// absence. The steward raises the inbox's and the register's intents once
// each, across passes and a restart; SIGTERM ends the program with 0 and
// leaves no worker.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { binaryDir } from './core.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kavzeledge = path.join(binaryDir, 'kavzeledge');
const ME = 'urn:zeledge:member:acme';

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error("no Chromium found (install Debian's chromium)");
}

// One small outside service: answer(req, body) gives [status, body object];
// every request is kept in seen. hang() holds every later request without
// an answer; stop() closes the service and every open connection.
async function fake(answer) {
  const seen = [];
  const state = { hanging: false };
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, body });
      if (state.hanging) {
        return; // held open until stop()
      }
      const [status, value] = answer(req, body);
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    hang: () => {
      state.hanging = true;
    },
    stop: () =>
      new Promise((done) => {
        server.close(done);
        for (const s of sockets) {
          s.destroy();
        }
      }),
  };
}

async function freePort() {
  const probe = http.createServer();
  await new Promise((done) => probe.listen(0, '127.0.0.1', done));
  const { port } = probe.address();
  await new Promise((done) => probe.close(done));
  return port;
}

// The register's MCP surface as a child; resolves with its URL.
function startRegister(intentsPath, intents) {
  fs.writeFileSync(intentsPath, JSON.stringify(intents));
  const child = spawn(process.execPath, [path.join(here, '..', '..', 'support', 'register_kav_mcp.mjs'), 'json', intentsPath], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (c) => {
      out += c;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        resolve({ child, url: JSON.parse(line).url, stop: () =>
            new Promise((done) => {
              if (child.exitCode !== null || child.signalCode !== null) {
                done();
                return;
              }
              child.on('exit', done);
              child.stdin.end();
            }), });
      }
    });
    child.on('exit', (code) => reject(new Error(`the register ended with ${code}`)));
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
      const m = out.match(/^Zerev Avediz on (http:\/\/127\.0\.0\.1:(\d+)) \u2014 Ctrl-C stops\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], ended, stderr: () => err });
      }
    });
  });
}

function childrenOf(pid) {
  try {
    return execFileSync('ps', ['--ppid', String(pid), '-o', 'pid='], { encoding: 'utf8' })
      .split('\n')
      .map((s) => s.trim())
      .filter(Boolean);
  } catch {
    return []; // ps exits 1 when there is none
  }
}

function alive(pid) {
  try {
    process.kill(Number(pid), 0);
    return true;
  } catch {
    return false;
  }
}

async function stopStudio(studio) {
  const workers = childrenOf(studio.child.pid);
  assert.equal(workers.length, 1, 'one edge worker runs beside the Studio');
  studio.child.kill('SIGTERM');
  const end = await studio.ended;
  assert.deepEqual(end, { code: 0, signal: null });
  for (const pid of workers) {
    assert.ok(!alive(pid), `worker ${pid} is gone`);
  }
}

// Polls until check() holds; the loop runs once a second, so this is a
// bounded wait for its next pass, never a sleep standing in for one.
async function until(check, what, ms = 15000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) {
      return;
    }
    await new Promise((done) => setTimeout(done, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function lines(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

let dir;
let configPath;
let notices;
let vudarir;
let wallet;
let booths;
let model;
let register;
let browser;
let studio;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavzeledge-studio-'));
  const data = path.join(dir, 'data');
  vudarir = await fake((req) =>
    req.url === '/v1/members?verify=true'
      ? [200, { state: { [ME]: { state: 'ACTIVE', decision_ref: 'dec-7', decided_at: '2026-03-01T10:00:00Z' } }, ledger_verified: true, problems: [] }]
      : [404, {}],
  );
  wallet = await fake((req) =>
    req.url === `/balances/${encodeURIComponent(ME)}` ? [200, { balance: 1234567 }] : [404, { error: req.url }],
  );
  booths = await fake(() => [
    200,
    { booths: [{ participant: 'urn:zeledge:member:steelworks', offering: 'cold rolled steel coils', seeking: 'coal' }] },
  ]);
  model = await fake((req, body) =>
    req.url === '/v1/chat/completions'
      ? [200, { choices: [{ message: { role: 'assistant', content: `PHRASED BY THE COMPANY MODEL (${JSON.parse(body).model})` } }] }]
      : [404, {}],
  );
  register = await startRegister(path.join(dir, 'register.json'), {
    [ME]: [{ intent_id: 'remote-1', offer_ref: 'offer-r', counterparty: 'urn:zeledge:member:beta', created_at: '2026-03-01T10:00:00Z' }],
  });

  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(
    path.join(data, 'model-profile.json'),
    JSON.stringify({ schema_v: 'kavzeledge-model-profile.v1', base_url: `${model.url}/v1`, model_id: 'fake-7b', api_key_file: '' }),
  );
  fs.writeFileSync(
    path.join(data, 'market-owner-inbox.jsonl'),
    `${JSON.stringify({ intent_id: 'local-1', offer_ref: 'offer-l', counterparty: 'urn:zeledge:member:gamma', created_at: '2026-03-01T09:00:00Z' })}\n`,
  );
  configPath = path.join(dir, 'config.json');
  fs.writeFileSync(
    configPath,
    JSON.stringify({
      schema_v: 'kavzeledge-config.v1',
      member_id: ME,
      data_dir: data,
      register_kav_mcp_url: register.url,
      booth_surface_url: `${booths.url}/booths`,
      chamber_read_url: `${vudarir.url}/`,
      vortan_url: wallet.url,
      poll_seconds: 1,
      jitter_seconds: 0,
      studio_port: await freePort(),
    }),
  );
  notices = path.join(data, 'steward-notices.jsonl');
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
  studio = await startStudio(configPath);
});

after(async () => {
  await browser?.close();
  if (studio && studio.child.exitCode === null) {
    studio.child.kill('SIGKILL');
  }
  await register?.stop();
  for (const f of [vudarir, wallet, booths, model]) {
    await f?.stop();
  }
  if (dir) {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

async function indexText() {
  const page = await browser.newPage();
  await page.goto(studio.url);
  const text = await page.textContent('body');
  await page.close();
  return text;
}

// The text of the page between two section headings.
function section(text, from, to) {
  const start = text.indexOf(`\n${from}\n`);
  const end = text.indexOf(`\n${to}\n`, start + 1);
  assert.ok(start >= 0 && end > start, `sections ${from} and ${to}`);
  return text.slice(start, end);
}

// The ask form of the index, filled and sent as an owner does.
async function ask(agent, question) {
  const page = await browser.newPage();
  await page.goto(studio.url);
  await page.check(`input[name=agent][value="${agent}"]`);
  await page.fill('textarea[name=question]', question);
  await Promise.all([page.waitForNavigation(), page.click('form[action="/ask"] button[type=submit]')]);
  const text = await page.textContent('body');
  await page.close();
  return text;
}

test('the index shows each source, and each stopped source its honest absence', async () => {
  await until(() => lines(notices).length === 2, 'the two notices');
  const shown = await indexText();
  assert.match(shown, /Your balance · 1,234,567 VORTAN/, 'the wallet balance');
  const seam = section(shown, 'Vudarir', 'Wallet');
  assert.doesNotMatch(seam, /unreachable/, 'the Vudarir answers');
  assert.match(seam, /1 members folded · ledger verified by the seam/, "the Vudarir's answer");
  assert.match(shown, /local-1/, 'the inbox intent');
  assert.match(shown, /remote-1/, 'the register intent');
  assert.match(shown, /market-scout/, 'the booth surface enables the scout');
  assert.match(shown, /fake-7b/, 'the company model');

  const scouted = await ask('market-scout', 'search suppliers: steel coils');
  assert.match(scouted, /urn:zeledge:member:steelworks/);
  assert.match(scouted, /PHRASED BY THE COMPANY MODEL \(fake-7b\)/);

  // A balance source that hangs costs the index its wait once, then shows
  // the dash.
  wallet.hang();
  const started = Date.now();
  const hung = await indexText();
  const waited = Date.now() - started;
  assert.match(hung, /Your balance · \u2014 VORTAN/, 'a hanging source shows a dash');
  assert.ok(waited < 6000 + 2000, `the index waited ${waited} ms, within the balance's 6 s time-out`);

  await wallet.stop();
  await vudarir.stop();
  const without = await indexText();
  assert.match(without, /Your balance · \u2014 VORTAN/, 'no stale balance: a dash');
  const gone = section(without, 'Vudarir', 'Wallet');
  assert.match(gone, /Vudarir read seam unreachable/);
  assert.doesNotMatch(gone, /members folded|ledger verified/, 'no stale Vudarir answer');

  await booths.stop();
  await model.stop();
  const unscouted = await ask('market-scout', 'search suppliers: steel coils');
  assert.match(unscouted, /booth surface unavailable/);
  assert.doesNotMatch(unscouted, /steelworks/);
  const faq = await ask('faq', 'What is VORTAN?');
  assert.doesNotMatch(faq, /PHRASED BY THE COMPANY MODEL/);
  assert.match(faq, /synthesis_unavailable|MODEL_CALL_FAILED/);
});

test('each pending intent is raised once across passes and a restart, and SIGTERM leaves no worker', async () => {
  const requestsOf = () => lines(path.join(dir, 'register.json.requests')).length;
  const before = requestsOf();
  await until(() => requestsOf() >= before + 2, 'two more steward passes');
  assert.deepEqual(
    lines(notices).map((l) => JSON.parse(l).intent_id),
    ['local-1', 'remote-1'],
  );
  await stopStudio(studio);

  studio = await startStudio(configPath);
  const again = requestsOf();
  await until(() => requestsOf() >= again + 2, 'two passes after the restart');
  assert.equal(lines(notices).length, 2, 'nothing is raised twice');

  await register.stop();
  fs.appendFileSync(
    path.join(dir, 'data', 'market-owner-inbox.jsonl'),
    `${JSON.stringify({ intent_id: 'local-2' })}\n`,
  );
  await until(() => lines(notices).length === 3, 'the inbox intent while the register is gone');
  assert.equal(JSON.parse(lines(notices)[2]).intent_id, 'local-2');
  await stopStudio(studio);
});
