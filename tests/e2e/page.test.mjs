// The page in a real browser against the real program, on an empty library: start-up states,
// language, navigation, refusals, lost connection and quitting. The review of a real library is in
// review.test.mjs. Needs TONWART_BIN (the built program) and Debian's chromium.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  BIN, TOKEN, de, it, COUNTS, freePort, startProgram, stopAll, launchBrowser, withPage as withBrowserPage,
  expectText, counts, screenshot,
} from './support.mjs';

let browser;
const withPage = (body, options) => withBrowserPage(browser, body, options);

// The page language is a setting; these open the settings, switch, and come back to the overview.
async function switchLanguage(page, from, to) {
  await page.click('.nav-item[data-view="settings"]');
  await expectText(page, '#settings-title', from['settings.title']);
  await page.getByText(to[`lang.${to === it ? 'it' : 'de'}`], { exact: true }).click();
  await expectText(page, '#settings-title', to['settings.title']);
  await page.click('.nav-item[data-view="overview"]');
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
    browser = await launchBrowser();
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

      await screenshot(page, 'page');

      const switched = ['state.idle', 'scan.start', 'library.title', 'overview.title', 'counts.files'];
      for (const key of switched) assert.notEqual(it[key], de[key], `${key} differs between the languages`);
      await switchLanguage(page, de, it);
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
      await switchLanguage(page, it, de);
      await expectText(page, '#job-state', de['state.idle']);
      await expectText(page, '#scan-button', de['scan.start']);
    });
  });

  test('the sidebar works from the keyboard and keeps the chosen view in the address', async () => {
    await withPage(async (page) => {
      await page.goto(address);
      await expectText(page, '#job-state', de['state.idle']);
      await page.focus('.nav-item[data-view="overview"]');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await expectText(page, '#dups-title', de['dups.title']);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'dups-title', 'focus moves to the view');
      assert.equal(new URL(page.url()).hash, '#duplicates');
      await expectText(page, '#dups-empty', de['dups.empty']);
      assert.ok(await page.isDisabled('#dups-move-all'), 'nothing to move in an empty library');
      assert.equal(await page.getAttribute('.nav-item[data-view="duplicates"]', 'aria-current'), 'page');

      await page.reload();
      await expectText(page, '#dups-title', de['dups.title']);
      assert.ok(await page.isHidden('#view-overview'));
      await page.click('.nav-item[data-view="proposals"]');
      await expectText(page, '#proposals-empty', de['proposals.none']);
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
      await switchLanguage(page, de, it);
      await expectText(page, '#scan-error', it[key]);
      await switchLanguage(page, it, de);
      await expectText(page, '#scan-error', de[key]);
    });
  });

  test('the end of a run is told in words, a network failure plainly', async () => {
    const cases = [
      ['done', null, 'end.done', null],
      ['stopped', null, 'end.stopped', null],
      ['error', 'network: http://127.0.0.1:9/v2/lookup: zu viele Fehlversuche', 'end.error', 'job.error_network'],
      ['error', 'Datenbank gesperrt', 'end.error', 'job.error_unknown'],
      ['error', '', 'end.error', 'job.error_unknown'],
    ];
    for (const [phase, error, mark, message] of cases) {
      await withPage(async (page) => {
        // The program's own answer, with the job as a finished run would leave it.
        await page.route('**/api/status', async (route) => {
          const response = await route.fetch();
          const status = await response.json();
          status.job = { ...status.job, running: false, phase, error, finished_at: 1_700_000_000.5 };
          await route.fulfill({ response, json: status });
        });
        await page.goto(address);
        await expectText(page, '#job-state', de[mark]);
        await expectText(page, '#side-job-state', de[mark]);
        assert.notEqual((await page.textContent('#job-last-run')).trim(), de['job.never']);
        if (message) {
          // Plain words only: the program's own message (with its host) stays in the log.
          await expectText(page, '#job-error', de[message]);
        } else {
          assert.ok(await page.isHidden('#job-error'), `${phase}: no error shown`);
        }
        if (message === 'job.error_network') await screenshot(page, 'overview-error-de');
      });
    }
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

describe('a library database that cannot be read', () => {
  let home;
  let address;

  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-broken-db-'));
    const support = path.join(home, '.local/share/Tonwart');
    fs.mkdirSync(support, { recursive: true });
    fs.writeFileSync(path.join(support, 'tonwart.db'), 'not a database at all, '.repeat(400));
    const port = await freePort();
    address = await startProgram(home, port).ready;
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    stopAll();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('is said plainly, with the place of the log, in both languages', async () => {
    const log = path.join(home, '.local/state/Tonwart.log');
    for (const [code, texts] of [['de', de], ['it', it]]) {
      await withPage(async (page) => {
        await page.addInitScript((lang) => localStorage.setItem('tonwart.ui_lang', lang), code);
        await page.goto(address);
        await expectText(page, '#database-banner strong', texts['database.title']);
        await expectText(page, '#database-text', texts['database.text'].replace('{log}', log));
        await screenshot(page, `database-unreadable-${code}`);
      });
    }
  });
});
