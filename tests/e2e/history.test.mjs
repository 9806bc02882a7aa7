// The history and the files outside the library folder, in a real browser against the real program.
// A small library made with ffmpeg (three tunes, one stored twice) is scanned with a local stand-in
// for the web services; proposals are written and the copy is moved through the API, a little apart
// in time. Then changes are undone one by one from the history, in German and in Italian; a second
// run over another folder leaves the first folder's files in the index, and the overview offers to
// forget them. The steps build on each other. Screenshots go to the test-artifacts folder next to
// the program, at the largest and the smallest window size.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  BIN, WAIT_MS, de, it, freePort, startProgram, stopAll, launchBrowser, expectText, fill, screenshot, startWebServices,
  apiOf, makeTune, sleep,
} from './support.mjs';

const KEY = 'history-key';
const RUN_MS = 120_000;
const SIZES = [{ width: 1240, height: 860 }, { width: 900, height: 600 }];
const TEXTS = { de, it };


// The tags of an audio file as ffprobe reads them, names in lower case.
function tagsOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', file]);
  const tags = JSON.parse(out).format?.tags ?? {};
  return Object.fromEntries(Object.entries(tags).map(([k, v]) => [k.toLowerCase(), v]));
}

describe('history and files outside the library folder', () => {
  let home;
  let old; // the first library folder, later outside
  let services;
  let address;
  let browser;
  const files = {};

  const api = apiOf(() => address);
  const history = async () => (await api('GET', '/api/history?limit=50')).items;

  async function runOver(root) {
    await api('POST', '/api/scan', { root });
    const until = Date.now() + RUN_MS;
    while ((await api('GET', '/api/status')).job.running) {
      assert.ok(Date.now() < until, 'the run ends');
      await sleep(250);
    }
  }

  // Writes the proposals of `file` for `fields` into it.
  async function applyTo(file, fields) {
    const { rows } = await api('GET', '/api/proposals?limit=500');
    const ids = rows.filter((r) => r.path === file && fields.includes(r.field)).map((r) => r.id);
    assert.equal(ids.length, fields.length, `${file} has proposals for ${fields}`);
    assert.equal((await api('POST', '/api/proposals/apply', { ids, confidence: null })).written, ids.length);
  }

  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-history-'));
    old = path.join(home, 'Alte Sammlung');
    files.first = path.join(old, 'Erste.mp3');
    files.copy = path.join(old, 'Kopie', 'Erste.mp3');
    files.second = path.join(old, 'Zweite.mp3');
    files.third = path.join(old, 'Dritte.mp3');
    makeTune(files.first, [220, 330], { artist: 'Anna Beispiel', title: 'Erste' });
    fs.mkdirSync(path.dirname(files.copy));
    fs.copyFileSync(files.first, files.copy);
    makeTune(files.second, [520, 150], { artist: 'Anna Beispiel', title: 'Zweite' });
    makeTune(files.third, [300, 710], { artist: 'Anna Beispiel', title: 'Dritte' });
    makeTune(path.join(home, 'Musik', 'Neu.mp3'), [410, 260], { artist: 'Anna Beispiel', title: 'Neu' });

    services = await startWebServices(null, { date: '1979-09-14', genre: 'soul', votes: 5 });
    const program = startProgram(home, await freePort(), {
      TONWART_MB_URL: `${services.base}/ws/2`,
      TONWART_ACOUSTID_URL: `${services.base}/v2/lookup`,
    });
    address = await program.ready;
    await api('POST', '/api/settings', { acoustid_key: KEY, use_whisper: '0' });
    await runOver(old);

    // Three moments: the third tune's tags, then the second's, then the copy moved away.
    await applyTo(files.third, ['genre', 'year']);
    await sleep(50);
    await applyTo(files.second, ['genre', 'year']);
    await sleep(50);
    assert.equal((await api('POST', '/api/duplicates/move', { ids: null })).moved, 1);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    services?.server.close();
    stopAll();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  // A page in `lang` at the larger size, failing on script errors.
  async function withPageIn(lang, body) {
    await api('POST', '/api/settings', { ui_lang: lang });
    const context = await browser.newContext({ viewport: SIZES[0], locale: lang === 'it' ? 'it-IT' : 'de-DE' });
    context.setDefaultTimeout(WAIT_MS);
    const errors = [];
    try {
      const page = await context.newPage();
      page.on('pageerror', (err) => errors.push(err.message));
      await page.goto(address);
      await page.locator('[data-count="files"]').waitFor({ state: 'visible' });
      await body(page);
      assert.deepEqual(errors, [], 'script errors on the page');
    } finally {
      await context.close();
    }
  }

  // Screenshots at both sizes; at the smaller one nothing may need sideways scrolling.
  async function shoot(page, name) {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const overflow = await page.evaluate(() => {
        const content = document.getElementById('content');
        return [document.documentElement.scrollWidth - innerWidth, content.scrollWidth - content.clientWidth];
      });
      assert.deepEqual(overflow, [0, 0], `${name}: no sideways scrolling at ${size.width}×${size.height}`);
      await screenshot(page, `${name}-${size.width}x${size.height}`);
    }
    await page.setViewportSize(SIZES[0]);
  }

  const openHistory = async (page, texts) => {
    await page.click('.nav-item[data-view="history"]');
    await expectText(page, '#history-title', texts['history.title']);
    await page.locator('#history-body tr').first().waitFor({ state: 'visible' });
  };
  const shownRows = (page) => page.$$eval('#history-body tr', (trs) => trs.map((tr) => ({
    type: tr.dataset.type, id: Number(tr.dataset.id), path: tr.querySelector('.file-name').title,
  })));
  const rowOf = (page, item) => page.locator(`#history-body tr[data-type="${item.type}"][data-id="${item.id}"]`);

  test('the history lists every change, newest first, each with its own undo button', async () => {
    const items = await history();
    assert.deepEqual(items.map((i) => [i.type, i.path, i.field ?? null]), [
      ['move', items[0].path, null],
      ['proposal', files.second, items[1].field],
      ['proposal', files.second, items[2].field],
      ['proposal', files.third, items[3].field],
      ['proposal', files.third, items[4].field],
    ]);
    assert.ok([files.first, files.copy].includes(items[0].path), 'the copy was moved');
    assert.ok(items[0].dst.startsWith(path.join(old, 'Duplikate') + path.sep));
    for (let i = 1; i < items.length; i += 1) assert.ok(items[i - 1].ts >= items[i].ts, 'newest first');

    for (const lang of ['de', 'it']) {
      const texts = TEXTS[lang];
      await withPageIn(lang, async (page) => {
        await openHistory(page, texts);
        assert.deepEqual(await shownRows(page), items.map((i) => ({ type: i.type, id: i.id, path: i.path })));
        await expectText(page, '#history-summary', fill(texts['history.summary'], { n: 5 }));
        await expectText(page, '#history-undo-all', fill(texts['history.undo_all'], { n: 5 }));
        const move = rowOf(page, items[0]);
        await expectText(page, `#history-body tr[data-id="${items[0].id}"][data-type="move"] .what`, texts['history.moved']);
        assert.equal((await move.locator('.change-line').getAttribute('title')), items[0].dst);
        const year = items.find((i) => i.path === files.third && i.field === 'year');
        const yearRow = rowOf(page, year);
        assert.equal((await yearRow.locator('.what').textContent()).trim(), texts['field.year']);
        assert.equal((await yearRow.locator('.old').textContent()).trim(), texts['proposals.empty_value']);
        assert.equal((await yearRow.locator('.new').textContent()).trim(), '1979');
        assert.equal(await page.getByRole('button', { name: fill(texts['history.undo_label'], { file: 'Zweite.mp3' }) }).count(), 2);
        await shoot(page, `history-${lang}`);
      });
    }
  });

  test('undoing one proposal asks first, then only that change goes (de)', async () => {
    const items = await history();
    const genre = items.find((i) => i.path === files.second && i.field === 'genre');
    assert.equal(tagsOf(files.second).genre, genre.new);
    await withPageIn('de', async (page) => {
      await openHistory(page, de);
      const undo = rowOf(page, genre).getByRole('button', { name: de['history.undo'] });
      const dialog = page.locator('#history-dialog');

      // Saying no changes nothing.
      await undo.click();
      await expectText(page, '#history-ask-title', de['history.ask_title_one']);
      await expectText(page, '#history-ask-proposals', de['history.ask_proposal_one']);
      // Paths below the library folder are shown from there on.
      await expectText(page, '#history-ask-file', fill(de['history.ask_file'], { file: 'Zweite.mp3' }));
      await expectText(page, '#history-ask-change',
        fill(de['history.ask_change'], { field: de['field.genre'], old: de['proposals.empty_value'], new: genre.new }));
      assert.ok(await page.locator('#history-ask-moves').isHidden());
      await shoot(page, 'history-undo-dialog-de');
      await dialog.getByRole('button', { name: de['history.cancel'] }).click();
      assert.ok(await dialog.isHidden());
      assert.equal(await page.locator('#history-body tr').count(), 5);

      // A refusal during a run is said in words and leaves the change standing.
      // The list is shown again before the outcome is said, so a click after the message never lands
      // on a row that is being replaced (a slow reload shows whether the message waits for it).
      await page.route('**/api/proposals/undo', (route) => route.fulfill({ status: 409, json: { detail: 'busy' } }),
        { times: 1 });
      await page.route('**/api/history?*', async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 500));
        await route.continue();
      }, { times: 1 });
      const before = page.locator('#history-body tr').first();
      await before.evaluate((row) => { row.dataset.before = 'refusal'; });
      await undo.click();
      await dialog.getByRole('button', { name: de['history.confirm'] }).click();
      await expectText(page, '#history-message', de['error.busy']);
      assert.equal(await page.locator('#history-body tr[data-before]').count(), 0, 'the rows were shown again first');
      assert.equal(await page.locator('#history-body tr').count(), 5);

      await undo.click();
      await dialog.getByRole('button', { name: de['history.confirm'] }).click();
      await expectText(page, '#history-message', fill(de['history.undone'], { n: 1 }));
      await page.waitForFunction(() => document.querySelectorAll('#history-body tr').length === 4);
      const rest = items.filter((i) => i !== genre).map((i) => ({ type: i.type, id: i.id, path: i.path }));
      assert.deepEqual(await shownRows(page), rest);
    });
    assert.equal(tagsOf(files.second).genre, undefined, 'the genre is gone from the file again');
    assert.equal(tagsOf(files.second).date ?? tagsOf(files.second).year, '1979', 'the year stays');
    // As the dialog says: that file and field get no new proposal.
    const { rows } = await api('GET', '/api/proposals?limit=500');
    assert.ok(!rows.some((r) => r.path === files.second && r.field === 'genre'));
  });

  test('undoing one proposal in Italian, and a move, which puts the file back at its old path', async () => {
    const items = await history();
    const genre = items.find((i) => i.path === files.third && i.field === 'genre');
    const move = items.find((i) => i.type === 'move');
    assert.ok(!fs.existsSync(move.path) && fs.existsSync(move.dst));
    await withPageIn('it', async (page) => {
      await openHistory(page, it);
      const dialog = page.locator('#history-dialog');
      await rowOf(page, genre).getByRole('button', { name: it['history.undo'] }).click();
      await expectText(page, '#history-ask-title', it['history.ask_title_one']);
      await expectText(page, '#history-ask-proposals', it['history.ask_proposal_one']);
      await shoot(page, 'history-undo-dialog-it');
      await dialog.getByRole('button', { name: it['history.confirm'] }).click();
      await expectText(page, '#history-message', fill(it['history.undone'], { n: 1 }));
      await page.waitForFunction(() => document.querySelectorAll('#history-body tr').length === 3);

      await rowOf(page, move).getByRole('button', { name: it['history.undo'] }).click();
      await expectText(page, '#history-ask-moves', fill(it['history.ask_move_one'], { path: path.relative(old, move.path) }));
      assert.ok(await page.locator('#history-ask-proposals').isHidden());
      assert.ok(await page.locator('#history-ask-file').isHidden());
      assert.ok(await page.locator('#history-ask-change').isHidden());
      await dialog.getByRole('button', { name: it['history.confirm'] }).click();
      // The message of the first undo says the same; the list tells when the second is done.
      await page.waitForFunction(() => document.querySelectorAll('#history-body tr').length === 2);
      await expectText(page, '#history-message', fill(it['history.undone'], { n: 1 }));
      assert.deepEqual((await shownRows(page)).map((r) => [r.path, r.type]),
        [[files.second, 'proposal'], [files.third, 'proposal']]);
    });
    assert.ok(fs.existsSync(move.path), 'the moved file is back at its old path');
    assert.ok(!fs.existsSync(move.dst));
    assert.equal(tagsOf(files.third).genre, undefined);
  });

  test('files left from the first folder are shown on the overview and forgotten from the index only', async () => {
    const library = path.join(home, 'Musik');
    const oldFiles = [files.first, files.copy, files.second, files.third];
    await withPageIn('de', async (page) => {
      assert.ok(await page.locator('#outside').isHidden(), 'nothing outside while the folder is the only one');
      await page.getByLabel(de['library.folder_label']).fill(library);
      await page.getByRole('button', { name: de['scan.start'] }).click();
      // Another folder becomes the library only once the user says so.
      await expectText(page, '#confirm-title', de['library.switch.title']);
      await page.locator('#confirm-dialog').getByRole('button', { name: de['library.switch.confirm'] }).click();
      // The card comes once the run is over.
      await page.locator('#outside').waitFor({ state: 'visible', timeout: RUN_MS });
      await expectText(page, '#job-state', de['end.done']);
      await expectText(page, '#outside-text', fill(de['outside.text'], { n: 4 }));
      await expectText(page, '#outside-folder', old);
      await shoot(page, 'outside-de');

      await page.getByRole('button', { name: de['outside.forget'] }).click();
      // Two of the four carry applied changes (one value each) and stay.
      await expectText(page, '#forget-text', fill(de['outside.ask_text'], { n: 2 }));
      await expectText(page, '#forget-kept', fill(de['outside.ask_kept'], { n: 2 }));
      await shoot(page, 'forget-dialog-de');
      await page.locator('#forget-dialog').getByRole('button', { name: de['outside.cancel'] }).click();
      assert.ok(await page.locator('#outside').isVisible(), 'saying no leaves everything as it was');
    });
    assert.equal((await api('GET', '/api/library/outside')).count, 4);

    await withPageIn('it', async (page) => {
      await expectText(page, '#outside-text', fill(it['outside.text'], { n: 4 }));
      await shoot(page, 'outside-it');
      await page.getByRole('button', { name: it['outside.forget'] }).click();
      await expectText(page, '#forget-text', fill(it['outside.ask_text'], { n: 2 }));
      await expectText(page, '#forget-kept', fill(it['outside.ask_kept'], { n: 2 }));
      await shoot(page, 'forget-dialog-it');
      await page.locator('#forget-dialog').getByRole('button', { name: it['outside.confirm'] }).click();
      await expectText(page, '#outside-message', fill(it['outside.forgotten'], { n: 2 }));
      await page.locator('#outside').waitFor({ state: 'hidden' });
      await shoot(page, 'outside-forgotten-it');
    });
    for (const file of oldFiles) assert.ok(fs.existsSync(file), `${file} stays on disk`);
    const outside = await api('GET', '/api/library/outside');
    assert.deepEqual([outside.count, outside.with_changes], [2, 2]);
  });

  test('undoing everything shown asks once for all, and the files kept for their changes can go then', async () => {
    await withPageIn('it', async (page) => {
      await openHistory(page, it);
      await page.getByRole('button', { name: fill(it['history.undo_all'], { n: 2 }) }).click();
      await expectText(page, '#history-ask-title', fill(it['history.ask_title'], { n: 2 }));
      await expectText(page, '#history-ask-proposals', it['history.ask_proposals']);
      await page.locator('#history-dialog').getByRole('button', { name: it['history.confirm'] }).click();
      await expectText(page, '#history-message', fill(it['history.undone'], { n: 2 }));
      await expectText(page, '#history-empty', it['history.empty']);
      await shoot(page, 'history-empty-it');
      assert.ok(await page.getByRole('button', { name: fill(it['history.undo_all'], { n: 0 }) }).isDisabled());

      // Without their changes the two old files are now offered for forgetting.
      await page.click('.nav-item[data-view="overview"]');
      await expectText(page, '#outside-text', fill(it['outside.text'], { n: 2 }));
    });
    assert.equal(tagsOf(files.second).date ?? tagsOf(files.second).year, undefined);
  });
});
