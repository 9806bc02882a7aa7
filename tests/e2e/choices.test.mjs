// The user's standing choices about duplicates, in a real browser against the real program: a
// reference folder wins its group's keep choice (and a second file there is protected, not offered
// for moving), and "Keine Doppelten" keeps two files apart over a rescan until the user takes it back
// in the settings. A small library made with ffmpeg: an album folder with two tunes, byte copies of
// the first in a collection folder (twice) and of the second loose in the library folder.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { BIN, WAIT_MS, de, freePort, startProgram, stopAll, launchBrowser, expectText, screenshot, apiOf, makeTune, copyFile, sleep } from './support.mjs';

const RUN_MS = 120_000;
const VORBIS = ['-c:a', 'libvorbis', '-q:a', '3'];



describe('reference folders and files set apart', () => {
  let home;
  let library;
  let address;
  let browser;
  const files = {};

  const api = apiOf(() => address);
  async function run() {
    await api('POST', '/api/scan', { root: library });
    const until = Date.now() + RUN_MS;
    while ((await api('GET', '/api/status')).job.running) {
      assert.ok(Date.now() < until, 'the run ends');
      await sleep(250);
    }
  }
  const groupOf = async (file) => (await api('GET', '/api/duplicates?limit=-1')).groups
    .find((g) => g.members.some((m) => m.path === file));

  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-choices-'));
    library = path.join(home, 'Musik');
    files.first = path.join(library, 'Anna Beispiel', 'Erstes Album', '01 Erste.ogg');
    files.second = path.join(library, 'Anna Beispiel', 'Erstes Album', '02 Zweite.ogg');
    files.collected = path.join(library, 'Sammlung', 'Erste.ogg');
    files.collectedAgain = path.join(library, 'Sammlung', 'Beste', 'Erste.ogg');
    files.loose = path.join(library, 'Zweite.ogg');
    makeTune(files.first, [220, 330], { artist: 'Anna Beispiel', album: 'Erstes Album', title: 'Erste' }, VORBIS);
    makeTune(files.second, [520, 150], { artist: 'Anna Beispiel', album: 'Erstes Album', title: 'Zweite' }, VORBIS);
    copyFile(files.first, files.collected);
    copyFile(files.first, files.collectedAgain);
    copyFile(files.second, files.loose);
    const program = startProgram(home, await freePort(), {});
    address = await program.ready;
    // No lookups: the groups need none.
    await api('POST', '/api/settings', { acoustid_key: '', use_whisper: '0' });
    await run();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    stopAll();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  async function withPage(body) {
    const context = await browser.newContext({ viewport: { width: 1240, height: 860 }, locale: 'de-DE' });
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
  const row = (page, file) => page.locator(`#dups-list tr[data-file-id="${file.id}"]`);

  test('a reference folder wins its group, and a second file there is protected', async () => {
    // Without one, the file with its album is kept over the collection's copies.
    let group = await groupOf(files.first);
    assert.equal(group.members.find((m) => m.role === 'keep').path, files.first);
    await withPage(async (page) => {
      await page.click('.nav-item[data-view="settings"]');
      await expectText(page, '#reference-label', de['choices.reference']);
      await page.fill('#reference-input', path.join(library, 'Sammlung'));
      await page.click('#reference-add');
      await expectText(page, '#choices-message', de['choices.reference_added'].replace('{folder}', path.join(library, 'Sammlung')));
      await page.locator('#reference-list .choice-item').first().waitFor();

      // A folder outside the library is refused in plain words.
      await page.fill('#reference-input', home);
      await page.click('#reference-add');
      await expectText(page, '#choices-message', de['choices.reference_outside']);

      await page.click('.nav-item[data-view="duplicates"]');
      group = await groupOf(files.first);
      const byPath = Object.fromEntries(group.members.map((m) => [m.path, m]));
      const kept = group.members.find((m) => m.role === 'keep');
      assert.ok([files.collected, files.collectedAgain].includes(kept.path), 'a file of the reference folder is kept');
      // The album file falls behind the reference files because they are reference files.
      assert.equal(byPath[files.first].reason, 'reference');
      const other = kept.path === files.collected ? files.collectedAgain : files.collected;
      assert.equal(byPath[other].role, 'protected');
      assert.equal(byPath[files.first].role, 'dup');
      await row(page, kept).waitFor();
      await expectText(page, `#dups-list tr[data-file-id="${byPath[files.first].id}"] .why.rank`,
        de['rank.other.reference'].replace('{rank}', '3').replace('{above}', '2'));
      assert.match(await row(page, kept).innerText(), new RegExp(de['evidence.reference']));
      await expectText(page, `#dups-list tr[data-file-id="${byPath[other].id}"] .role`, de['role.protected']);
      assert.equal(await row(page, byPath[other]).locator('input[type="checkbox"]').count(), 0, 'no box on a protected file');
      assert.equal(await row(page, byPath[files.first]).locator('input[type="checkbox"]').count(), 1);
      await screenshot(page, 'choices-reference');
    });
    // Moving every duplicate leaves both reference files where they are.
    const plan = await api('POST', '/api/duplicates/plan', { ids: null });
    assert.equal(plan.files, 2, 'the album file and one copy of the second tune, nothing of the reference folder');
  });

  test('"Keine Doppelten" keeps two files apart after a rescan, until taken back', async () => {
    assert.ok(await groupOf(files.loose), 'the loose copy is grouped with the album file');
    await withPage(async (page) => {
      await page.click('.nav-item[data-view="duplicates"]');
      const group = await groupOf(files.loose);
      const loose = group.members.find((m) => m.path === files.loose);
      await page.locator(`#dups-list .group[data-group-id="${group.id}"] .apart-group`).click();
      await expectText(page, '#dups-message', de['dups.apart_done']);
      await row(page, loose).waitFor({ state: 'detached' });
    });
    assert.equal(await groupOf(files.loose), undefined, 'the group is gone');
    await run();
    assert.equal(await groupOf(files.loose), undefined, 'a rescan does not join them again');
    await withPage(async (page) => {
      await page.click('.nav-item[data-view="settings"]');
      const item = page.locator('#apart-list .choice-item');
      await item.waitFor();
      assert.match(await item.innerText(), /Zweite\.ogg/);
      await screenshot(page, 'choices-apart');
      await item.locator('button').click();
      await expectText(page, '#choices-message', de['choices.apart_forgotten']);
    });
    assert.ok(await groupOf(files.loose), 'taken back, they are one group again');
  });
});
