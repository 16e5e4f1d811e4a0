// Headless Chromium on the core's local page: the review form shows the
// disagreements, typed markup stays text, and a foreign Host is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { chromium } from 'playwright-core';
import { startCore } from './core.mjs';

function chromiumPath() {
  for (const candidate of [process.env.ZELEDGE_CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (candidate && fs.existsSync(candidate)) {
      return candidate;
    }
  }
  throw new Error('no Chromium found (install Debian\'s chromium)');
}

function get(port, path, host) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, headers: { Host: host } }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => resolve({ status: res.statusCode, body, type: res.headers['content-type'] }));
    });
    req.on('error', reject);
    req.end();
  });
}

let core;
let browser;

before(async () => {
  core = await startCore();
  browser = await chromium.launch({ executablePath: chromiumPath(), args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  if (core) {
    const ended = await core.stop();
    assert.equal(ended.code, 0);
  }
});

test('the page shows the edge and the review finds the short delivery', async () => {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(core.url);
  assert.equal(await page.title(), 'ZELedgeX \u2014 urn:zeledge:member:co01');
  const body = await page.textContent('body');
  assert.match(body, /records in the book/);
  assert.match(body, /chain verifies/);
  assert.match(body, /demo mode: the counterparty's records are pre-filled/);
  const prefilled = JSON.parse(await page.inputValue('textarea[name=counterparty_records]'));
  assert.ok(prefilled.length > 0);
  assert.equal(await page.locator('script').count(), 0);

  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  const review = await page.textContent('body');
  assert.match(review, /\d+ disagreement\(s\)/);
  assert.match(await page.textContent('pre.report'), /SHORTFALL/);
  assert.deepEqual(dialogs, []);
  await page.close();
});

test('markup typed into the form renders as text and runs nothing', async () => {
  const page = await browser.newPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(core.url);
  const typed = '"<script>alert(1)</script><img src=x onerror=alert(2)>';
  await page.fill('textarea[name=counterparty_records]', typed);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  const error = await page.textContent('p.bad');
  assert.match(error, /^that is not JSON: /);
  assert.ok(error.includes('<script>alert(1)</script>'), `the error shows what was typed: ${error}`);
  assert.equal(await page.locator('script').count(), 0);
  assert.equal(await page.locator('img').count(), 0);
  await page.waitForTimeout(300);
  assert.deepEqual(dialogs, []);
  await page.close();
});

test('a foreign Host header is refused, local names are served', async () => {
  const foreign = await get(core.uiPort, '/', `rebound.example:${core.uiPort}`);
  assert.equal(foreign.status, 403);
  assert.ok(!foreign.body.includes('urn:zeledge:member'));
  for (const host of [`localhost:${core.uiPort}`, `127.0.0.1:${core.uiPort}`, 'localhost']) {
    const local = await get(core.uiPort, '/index.html', host);
    assert.equal(local.status, 200, host);
    assert.equal(local.type, 'text/html; charset=utf-8');
  }
  const icon = await get(core.uiPort, '/favicon.ico', 'localhost');
  assert.equal(icon.status, 404);
  assert.match(icon.body, /<h1>404<\/h1>/);
});
