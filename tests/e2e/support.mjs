// Shared by the browser tests: starting the real program headless, driving Debian's chromium, and
// waiting for what the page shows. Needs TONWART_BIN (the built program).
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BIN = process.env.TONWART_BIN;
export const ARTIFACTS = BIN ? path.join(path.dirname(BIN), 'test-artifacts') : null;
export const TOKEN = '3f9c2a7be41d08c65f2e9a1b7c4d0e83';
export const WAIT_MS = 15_000;

const texts = (lang) => JSON.parse(fs.readFileSync(path.join(REPO, 'tonwart/i18n', `${lang}.json`), 'utf8'));
export const de = texts('de');
export const it = texts('it');

export const COUNTS = ['files', 'errors', 'fingerprinted', 'looked_up', 'matched', 'dup_files', 'dup_groups',
  'green', 'yellow', 'red', 'moved', 'applied'];

// ---- the program -------------------------------------------------------------------------------

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const running = new Set();

// Starts the program and resolves `ready` with its address once it has printed it.
export function startProgram(home, port, env = {}) {
  const child = spawn(BIN, ['--no-browser'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_STATE_HOME: path.join(home, '.local/state'),
      TONWART_PORT: String(port),
      TONWART_TOKEN: TOKEN,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  let output = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (output += chunk));
  const ready = new Promise((resolve, reject) => {
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const line = output.match(/^Tonwart läuft: (\S+)$/m);
      if (line) resolve(line[1]);
    });
    child.once('error', reject);
    exited.then(({ code, signal }) =>
      reject(new Error(`tonwart ended before it was ready (${code ?? signal}):\n${output}`)));
  });
  const timeout = new Promise((_, reject) => {
    const timer = setTimeout(() => reject(new Error(`tonwart did not start:\n${output}`)), WAIT_MS);
    ready.finally(() => clearTimeout(timer)).catch(() => {});
  });
  return { child, exited, ready: Promise.race([ready, timeout]), output: () => output };
}

export function stopAll() {
  for (const child of running) child.kill('SIGKILL');
}
process.on('exit', stopAll);

// ---- the browser -------------------------------------------------------------------------------

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Runs `body` with a fresh page (own storage) and fails on any script error on it.
export async function withPage(browser, body, { clock = false, viewport = { width: 1100, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport, locale: 'de-DE' });
  context.setDefaultTimeout(WAIT_MS);
  const errors = [];
  let page;
  try {
    if (clock) await context.clock.install();
    page = await context.newPage();
    page.on('pageerror', (err) => errors.push(err.message));
    await body(page);
    assert.deepEqual(errors, [], 'script errors on the page');
  } finally {
    // A route handler still under way (a poll it fetches and rewrites) would otherwise fail
    // after the test, when the closing page disposes of its response.
    await page?.unrouteAll({ behavior: 'ignoreErrors' });
    await context.close();
  }
}

// Waits until the element is visible with one of the expected texts (strings, or RegExps tested
// against the whole text), then asserts it and returns the text.
export async function expectText(page, selector, ...expected) {
  const wanted = expected.map((e) => (e instanceof RegExp ? { re: e.source, flags: e.flags } : { text: e }));
  await page
    .waitForFunction(
      ([sel, wants]) => {
        const el = document.querySelector(sel);
        if (!el?.checkVisibility()) return false;
        const text = el.textContent.trim();
        return wants.some((w) => (w.re !== undefined ? new RegExp(w.re, w.flags).test(text) : w.text === text));
      },
      [selector, wanted],
      { timeout: WAIT_MS },
    )
    .catch(() => {}); // the assertions below say what is wrong
  const el = page.locator(selector).first();
  assert.ok(await el.isVisible(), `${selector} is visible`);
  const actual = (await el.textContent()).trim();
  const ok = expected.some((e) => (e instanceof RegExp ? e.test(actual) : e === actual));
  assert.ok(ok, `${selector}: "${actual}" is one of ${expected.map(String).join(' | ')}`);
  return actual;
}

export async function counts(page) {
  return page.$$eval('[data-count]', (els) => Object.fromEntries(els.map((el) => [el.dataset.count, el.textContent])));
}

// A translated text with its {placeholders} filled, as the page shows it.
export function fill(text, values) {
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// A translated text with placeholders as a pattern: the given values literally, the others anything.
export function pattern(text, values = {}) {
  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const parts = text.split(/(\{\w+\})/).map((part) => {
    const name = part.match(/^\{(\w+)\}$/)?.[1];
    if (!name) return escape(part);
    return name in values ? escape(String(values[name])) : '.+';
  });
  return new RegExp(`^${parts.join('')}$`);
}

// ---- a stand-in for the web services ------------------------------------------------------------

const RECORDING = '5b1d3c1e-7a0f-4a36-9d63-2f0c1a9e0b11';

// The stand-in for AcoustID and MusicBrainz: every fingerprint matches one recording that has a
// genre with enough votes and a release date, so files without genre or year get green proposals.
// Only `key` is taken for AcoustID (any key when it is null).
export function startWebServices(key, { date = '1994-05-02', genre = 'folk', votes = 4 } = {}) {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const url = new URL(req.url, 'http://127.0.0.1');
    seen.push({ method: req.method, path: url.pathname, body });
    const answer = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'POST' && url.pathname === '/v2/lookup') {
      const form = new URLSearchParams(body);
      if (key !== null && form.get('client') !== key) return answer(200, { status: 'error', error: { message: 'invalid API key' } });
      return answer(200, { status: 'ok', results: [{ id: 'r1', score: 0.95, recordings: [{ id: RECORDING, sources: 7 }] }] });
    }
    if (req.method === 'GET' && url.pathname === `/ws/2/recording/${RECORDING}`) {
      return answer(200, { id: RECORDING, 'first-release-date': date, genres: [{ name: genre, count: votes }] });
    }
    if (req.method === 'GET' && url.pathname === '/ws/2/recording/') return answer(200, { recordings: [] });
    return answer(404, { error: 'Not Found' });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` }));
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An eight-second tune of its own for each pair of frequencies, with the tags given (artist, title,
// album …), encoded with `codec` (the container's default encoder at 128 kbit/s when not given).
export function makeTune(file, [f1, f2], tags, codec = ['-b:a', '128k']) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tune = `aevalsrc=0.3*sin(2*PI*(${f1}+55*mod(floor(t*4)\\,7))*t)+0.2*sin(2*PI*(${f2}+40*mod(floor(t*3)\\,5))*t):s=44100:d=8`;
  const metadata = Object.entries(tags).flatMap(([name, value]) => ['-metadata', `${name}=${value}`]);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', tune, ...codec, ...metadata, file]);
}

// A byte copy, its folders made first.
export function copyFile(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to);
}

// Calls the program's API at `address()` with the test token; any answer but 200 fails the test.
export function apiOf(address) {
  return async (method, route, body) => {
    const response = await fetch(new URL(route, address()), {
      method,
      headers: { 'x-token': TOKEN, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(response.status, 200, `${method} ${route}`);
    return response.json();
  };
}
