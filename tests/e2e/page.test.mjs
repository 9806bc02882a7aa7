// The page in a real browser against the real program: what a person sees and does.
// Needs TONWART_BIN (the built program) and Debian's chromium; playwright-core only drives it.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const BIN = process.env.TONWART_BIN;
const ARTIFACTS = BIN ? path.join(path.dirname(BIN), 'test-artifacts') : null;
const TOKEN = '3f9c2a7be41d08c65f2e9a1b7c4d0e83';
const WAIT_MS = 15_000;

const texts = (lang) => JSON.parse(fs.readFileSync(path.join(REPO, 'tonwart/i18n', `${lang}.json`), 'utf8'));
const de = texts('de');
const it = texts('it');

const COUNTS = ['files', 'errors', 'fingerprinted', 'looked_up', 'matched', 'dup_files', 'dup_groups',
  'green', 'yellow', 'red', 'moved', 'applied'];

// ---- the program -------------------------------------------------------------------------------

function freePort() {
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

// Starts the program and resolves once it has printed its address.
function startProgram(home, port) {
  const child = spawn(BIN, ['--no-browser'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_STATE_HOME: path.join(home, '.local/state'),
      TONWART_PORT: String(port),
      TONWART_TOKEN: TOKEN,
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
  return { child, exited, ready: Promise.race([ready, timeout]) };
}

function stopAll() {
  for (const child of running) child.kill('SIGKILL');
}
process.on('exit', stopAll);

// ---- the browser -------------------------------------------------------------------------------

let browser;

// Runs `body` with a fresh page (own storage) and fails on any script error on it.
async function withPage(body, { clock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 }, locale: 'de-DE' });
  context.setDefaultTimeout(WAIT_MS);
  const errors = [];
  try {
    if (clock) await context.clock.install();
    const page = await context.newPage();
    page.on('pageerror', (err) => errors.push(err.message));
    await body(page);
    assert.deepEqual(errors, [], 'script errors on the page');
  } finally {
    await context.close();
  }
}

// Waits until the element is visible with one of the expected texts, then asserts it.
async function expectText(page, selector, ...expected) {
  await page
    .waitForFunction(
      ([sel, wanted]) => {
        const el = document.querySelector(sel);
        return el?.checkVisibility() && wanted.includes(el.textContent.trim());
      },
      [selector, expected],
      { timeout: WAIT_MS },
    )
    .catch(() => {}); // the assertions below say what is wrong
  const el = page.locator(selector);
  assert.ok(await el.isVisible(), `${selector} is visible`);
  const actual = (await el.textContent()).trim();
  assert.ok(expected.includes(actual), `${selector}: "${actual}" is one of ${JSON.stringify(expected)}`);
  return actual;
}

async function counts(page) {
  return page.$$eval('[data-count]', (els) => Object.fromEntries(els.map((el) => [el.dataset.count, el.textContent])));
}

// ---- cases -------------------------------------------------------------------------------------

describe('the page served by tonwart', () => {
  let home;
  let port;
  let program;
  let address;

  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-page-'));
    port = await freePort();
    program = startProgram(home, port);
    address = await program.ready;
    assert.equal(address, `http://127.0.0.1:${port}/?t=${TOKEN}`);
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
  });

  after(async () => {
    await browser?.close();
    stopAll();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('shows the idle state and zero counts in German, and Italian once switched', async () => {
    await withPage(async (page) => {
      await page.goto(address);
      await expectText(page, '#job-state', de['state.idle']);
      await expectText(page, '#library-root', de['library.none']);
      await expectText(page, '#job-last-run', de['job.never']);
      assert.deepEqual(await counts(page), Object.fromEntries(COUNTS.map((name) => [name, '0'])));
      assert.equal(await page.getAttribute('html', 'lang'), 'de');
      assert.ok(await page.isHidden('#job-progress'), 'no progress bar while idle');

      fs.mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: path.join(ARTIFACTS, 'page.png'), fullPage: true });

      const switched = ['state.idle', 'scan.start', 'library.title', 'overview.title', 'counts.files'];
      for (const key of switched) assert.notEqual(it[key], de[key], `${key} differs between the languages`);
      await page.getByText(it['lang.it'], { exact: true }).click();
      await expectText(page, '#job-state', it['state.idle']);
      await expectText(page, '#scan-button', it['scan.start']);
      await expectText(page, '#library-title', it['library.title']);
      await expectText(page, '#overview-title', it['overview.title']);
      await expectText(page, 'dt[data-i18n="counts.files"]', it['counts.files']);
      assert.equal(await page.getAttribute('html', 'lang'), 'it');

      // The choice outlives a reload; switching back restores German for the cases below.
      await page.reload();
      await expectText(page, '#job-state', it['state.idle']);
      assert.ok(await page.isChecked('#lang-it'));
      await page.getByText(de['lang.de'], { exact: true }).click();
      await expectText(page, '#job-state', de['state.idle']);
      await expectText(page, '#scan-button', de['scan.start']);
    });
  });

  test('asks to be opened from the program without its token', async () => {
    const cases = [
      ['no token', '/'],
      ['empty token', '/?t='],
      ['wrong token', `/?t=${'0'.repeat(32)}`],
    ];
    for (const [name, query] of cases) {
      await withPage(async (page) => {
        await page.goto(`http://127.0.0.1:${port}${query}`);
        await expectText(page, '#gate h1', de['gate.title']);
        await expectText(page, '#gate p', de['gate.text']);
        assert.ok(await page.isHidden('#app'), `${name}: nothing else is shown`);
      });
    }
  });

  test('choosing a folder that does not exist and starting the scan shows the refusal in words', async () => {
    const missing = path.join(home, 'no such folder');
    await withPage(async (page) => {
      // The native window offers its own folder chooser; here it answers with a missing folder.
      await page.addInitScript((folder) => {
        window.tonwart = { pick_folder: () => Promise.resolve(folder) };
      }, missing);
      await page.goto(address);
      await expectText(page, '#job-state', de['state.idle']);

      await page.getByLabel(de['library.folder_label']).fill('');
      await page.getByRole('button', { name: de['scan.start'] }).click();
      await expectText(page, '#scan-error', de['error.no_folder']);

      await page.getByRole('button', { name: de['library.pick'] }).click();
      assert.equal(await page.inputValue('#folder-input'), missing);
      assert.ok(await page.isHidden('#scan-error'), 'choosing a folder clears the old message');

      await page.getByRole('button', { name: de['scan.start'] }).click();
      // A build without the scan endpoint says so; with it, the folder is refused as missing.
      const refusals = ['error.folder_missing', 'scan.unavailable'];
      const shown = await expectText(page, '#scan-error', ...refusals.map((key) => de[key]));
      const key = refusals.find((k) => de[k] === shown);

      // The message follows a change of language.
      await page.getByText(it['lang.it'], { exact: true }).click();
      await expectText(page, '#scan-error', it[key]);
      await page.getByText(de['lang.de'], { exact: true }).click();
      await expectText(page, '#scan-error', de[key]);
    });
  });

  test('shows a banner while the program does not answer and clears it when it is back', async () => {
    await withPage(async (page) => {
      await page.goto(address);
      await expectText(page, '#job-state', de['state.idle']);
      assert.ok(await page.isHidden('#offline-banner'));

      program.child.kill('SIGTERM');
      await program.exited;
      await expectText(page, '#offline-banner strong', de['offline.title']);

      program = startProgram(home, port);
      assert.equal(await program.ready, address);
      await page.waitForSelector('#offline-banner', { state: 'hidden' });
      await expectText(page, '#job-state', de['state.idle']);
    });
  });

  test('quitting asks first, then ends the program and says so', async () => {
    await withPage(
      async (page) => {
        const quitRequests = [];
        page.on('request', (request) => {
          if (new URL(request.url()).pathname === '/api/quit') quitRequests.push(request);
        });
        await page.goto(address);
        await expectText(page, '#job-state', de['state.idle']);

        const dialog = page.getByRole('dialog');
        await page.getByRole('button', { name: de['quit.button'] }).click();
        await expectText(page, '#quit-title', de['quit.title']);
        await dialog.getByRole('button', { name: de['quit.cancel'] }).click();
        await dialog.waitFor({ state: 'hidden' });
        assert.equal(quitRequests.length, 0, 'cancelling does not quit');

        await page.getByRole('button', { name: de['quit.button'] }).click();
        await dialog.getByRole('button', { name: de['quit.confirm'] }).click();
        assert.deepEqual(await program.exited, { code: 0, signal: null });
        await expectText(page, '#ended h1', de['ended.title']);

        // Later status polls must not turn the farewell into a lost-connection banner.
        await page.clock.runFor(30_000);
        await page.evaluate(() => fetch('/api/status').catch(() => null));
        assert.ok(await page.isHidden('#offline-banner'), 'no lost-connection banner after quitting');
        assert.ok(await page.isHidden('#app'));
      },
      { clock: true },
    );
  });
});
