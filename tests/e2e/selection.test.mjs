// Choosing what to move and what to write, in a real browser against the real program: a small library
// made with ffmpeg (three tunes stored more than once, in two folders) is scanned with a local stand-in
// for the web services. The tools choose all, none or the other duplicates of the shown groups, a
// shift-click takes a range, a filtered move takes only the shown groups and says so, an untick
// outlasts a move and a restart of the program, the proposals' headers sort and their tools choose
// the shown rows, and a run over another folder asks before it switches the library. The steps build
// on each other and share one page. Screenshots go to the test-artifacts folder next to the program.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  BIN, WAIT_MS, de, freePort, startProgram, stopAll, launchBrowser, expectText, fill, pattern, screenshot,
  startWebServices,
  apiOf, makeTune, copyFile, sleep,
} from './support.mjs';

const KEY = 'selection-key';
const RUN_MS = 120_000;



describe('choosing what to move and write, and one library at a time', () => {
  let home;
  let library; // the first library folder
  let other; // the folder the last step switches to
  let services;
  let program;
  let port;
  let address;
  let browser;
  let context;
  let page;
  const pageErrors = [];

  const env = () => ({ TONWART_MB_URL: `${services.base}/ws/2`, TONWART_ACOUSTID_URL: `${services.base}/v2/lookup` });
  const api = apiOf(() => address);
  const untilIdle = async () => {
    const until = Date.now() + RUN_MS;
    for (;;) {
      const { job } = await api('GET', '/api/status');
      if (!job.running && job.finished_at) return job;
      assert.ok(Date.now() < until, 'the run ends');
      await sleep(250);
    }
  };
  // The members marked "dup" as the program lists them, by path.
  const dups = async () => {
    const out = {};
    for (const g of (await api('GET', '/api/duplicates?limit=-1')).groups) {
      for (const m of g.members) if (m.role === 'dup') out[m.path] = m;
    }
    return out;
  };
  const boxes = () => page.locator('#dups-list input[type="checkbox"]');
  const untilBoxes = (wanted) => page.waitForFunction((w) => {
    const states = [...document.querySelectorAll('#dups-list input[type="checkbox"]')].map((b) => b.checked);
    return states.length === w.length && states.every((s, i) => s === w[i]);
  }, wanted);
  const nav = async (view, title) => {
    await page.click(`.nav-item[data-view="${view}"]`);
    await page.locator(title).waitFor({ state: 'visible' });
  };
  const ticked = () => page.waitForResponse((r) => r.url().endsWith('/api/duplicates/tick'));
  const tool = (name) => page.locator('#view-duplicates').getByRole('button', { name, exact: true });

  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-selection-'));
    library = path.join(home, 'Musik');
    other = path.join(home, 'Neu');
    // Each tune with an artist and a title unlike the others' (alike names of equal length would
    // join the tunes as duplicates).
    makeTune(path.join(library, 'A', 'Eins.mp3'), [330, 495], { artist: 'Anna Beispiel', title: 'Alpenglühen am Abend' });
    copyFile(path.join(library, 'A', 'Eins.mp3'), path.join(library, 'A', 'Kopien', 'Eins.mp3'));
    copyFile(path.join(library, 'A', 'Eins.mp3'), path.join(library, 'A', 'Eins (2).mp3'));
    makeTune(path.join(library, 'A', 'Zwei.mp3'), [262, 392], { artist: 'Quartetto Rosso', title: 'Tango' });
    copyFile(path.join(library, 'A', 'Zwei.mp3'), path.join(library, 'A', 'Kopien', 'Zwei.mp3'));
    makeTune(path.join(library, 'B', 'Drei.mp3'), [440, 554], { artist: 'Xaver Zünd', title: 'Kleiner Zug nach Norden' });
    copyFile(path.join(library, 'B', 'Drei.mp3'), path.join(library, 'B', 'Kopien', 'Drei.mp3'));
    // The other folder holds a copy of a file of the first one.
    copyFile(path.join(library, 'B', 'Drei.mp3'), path.join(other, 'Drei.mp3'));
    makeTune(path.join(other, 'Vier.mp3'), [196, 294], { artist: 'Mondfahrer', title: 'Ohne Wiederkehr' });

    services = await startWebServices(KEY);
    port = await freePort();
    program = startProgram(home, port, env());
    address = await program.ready;
    await api('POST', '/api/settings', { acoustid_key: KEY, use_whisper: false });
    await api('POST', '/api/scan', { root: library });
    assert.equal((await untilIdle()).phase, 'done');
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1240, height: 860 }, locale: 'de-DE' });
    context.setDefaultTimeout(WAIT_MS);
    page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(address);
    await expectText(page, '#job-state', de['end.done']);
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    services?.server.close();
    stopAll();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('the tools choose all, none or the others of the shown groups, and a shift-click a range', async () => {
    await nav('duplicates', '#dups-title');
    await page.locator('#dups-list .group').first().waitFor();
    const n = (await api('GET', '/api/status')).dup_files;
    assert.equal(n, 4, 'three groups: one of three copies, two of two');
    await untilBoxes([true, true, true, true]);

    await tool(de['select.none']).click();
    await untilBoxes([false, false, false, false]);
    await expectText(page, '#dups-selection',
      pattern(`${de['dups.selection']} · ${fill(de['dups.selection_unticked'], { n: 4 })}`, { n: 0 }));
    await tool(de['select.invert']).click();
    await untilBoxes([true, true, true, true]);

    // From the first box clicked to the third one shift-clicked, across groups.
    await tool(de['select.none']).click();
    await untilBoxes([false, false, false, false]);
    let sent = ticked();
    await boxes().nth(0).click();
    await sent;
    sent = ticked();
    await boxes().nth(2).click({ modifiers: ['Shift'] });
    assert.deepEqual((await sent).request().postDataJSON().ids.length, 3, 'one request for the range');
    await untilBoxes([true, true, true, false]);
    await screenshot(page, 'selection-range-de');
    // The boxes are the program's: a reload shows them as they were left.
    await page.reload();
    await nav('duplicates', '#dups-title');
    await untilBoxes([true, true, true, false]);

    // With a filter, inverting turns the boxes of the shown groups only, on every page.
    const before = await dups();
    await page.locator('#view-duplicates').getByLabel(de['groups.filter.folder']).fill('B');
    await page.waitForFunction(() => [...document.querySelectorAll('#dups-list .group')].length === 1);
    sent = ticked();
    await tool(de['select.invert']).click();
    await sent;
    const afterInvert = await dups();
    for (const [file, m] of Object.entries(afterInvert)) {
      const inB = file.startsWith(path.join(library, 'B') + path.sep);
      assert.equal(m.ticked, inB ? !before[file].ticked : before[file].ticked, file);
    }
    await page.locator('#view-duplicates').getByLabel(de['groups.filter.folder']).fill('');
    await page.waitForFunction(() => document.querySelectorAll('#dups-list .group').length === 3);
    await tool(de['select.all']).click();
    await untilBoxes([true, true, true, true]);
    assert.deepEqual(pageErrors, []);
  });

  test('with a filter on, only the shown groups move, and the question says so', async () => {
    const view = page.locator('#view-duplicates');
    await view.getByLabel(de['groups.filter.folder']).fill('A');
    await page.waitForFunction(() => document.querySelectorAll('#dups-list .group').length === 2);
    const shown = await dups();
    const leftOut = Object.keys(shown).find((p) => p.includes(`${path.sep}A${path.sep}`) && p.includes('Eins'));
    const sent = ticked();
    await page.locator(`#dups-list tr[data-file-id="${shown[leftOut].id}"] input[type="checkbox"]`).uncheck();
    await sent;

    await page.getByRole('button', { name: de['dups.move_all'] }).click();
    await expectText(page, '#confirm-title', fill(de['dups.confirm.title_filtered'], { n: 2, groups: 2 }));
    const lines = await page.locator('#confirm-lines p').allTextContents();
    assert.ok(lines.includes(fill(de['dups.confirm.filter'], { groups: 2 })), lines.join(' / '));
    assert.ok(lines.includes(fill(de['dups.confirm.unticked'], { n: 1 })), lines.join(' / '));
    await screenshot(page, 'selection-confirm-filtered-de');
    await page.locator('#confirm-dialog').getByRole('button', { name: de['dups.confirm.move'] }).click();
    await expectText(page, '#dups-message', fill(de['dups.moved'], { n: 2 }));
    assert.ok(fs.existsSync(leftOut), 'the unticked file stays');
    for (const file of ['Drei.mp3', path.join('Kopien', 'Drei.mp3')]) {
      assert.ok(fs.existsSync(path.join(library, 'B', file)), `${file} of the hidden group stays`);
    }
    assert.equal((await api('GET', '/api/status')).moved, 2);
    await view.getByLabel(de['groups.filter.folder']).fill('');
    await page.waitForFunction(() => document.querySelectorAll('#dups-list .group').length === 2);
    assert.deepEqual(pageErrors, []);
  });

  test('an untick outlasts the move and a restart of the program', async () => {
    const leftOut = Object.values(await dups()).find((m) => m.path.includes('Eins'));
    assert.equal(leftOut.ticked, false);
    program.child.kill('SIGTERM');
    await program.exited;
    program = startProgram(home, port, env());
    assert.equal(await program.ready, address);
    await page.reload();
    await nav('duplicates', '#dups-title');
    const box = page.locator(`#dups-list tr[data-file-id="${leftOut.id}"] input[type="checkbox"]`);
    await box.waitFor();
    assert.equal(await box.isChecked(), false);
    assert.equal((await dups())[leftOut.path].ticked, false);
    await expectText(page, '#dups-selection',
      pattern(`${de['dups.selection']} · ${fill(de['dups.selection_unticked'], { n: 1 })}`, { n: 1 }));
    assert.deepEqual(pageErrors, []);
  });

  test('the proposals\' headers sort either way, and the tools and a shift-click choose rows', async () => {
    await nav('proposals', '#proposals-title');
    await page.locator('#proposals-body tr').first().waitFor();
    const header = (name) => page.locator('#proposals-table thead th').filter({ hasText: name });
    const paths = () => page.$$eval('#proposals-body tr .path', (els) => els.map((e) => e.title));
    assert.equal(await header(de['proposals.col.file']).getAttribute('aria-sort'), 'ascending');
    const ascending = await paths();
    await header(de['proposals.col.file']).getByRole('button').click();
    await page.waitForFunction(() =>
      document.querySelector('#proposals-table th[aria-sort]')?.getAttribute('aria-sort') === 'descending');
    await page.waitForFunction((first) => document.querySelector('#proposals-body tr .path').title !== first, ascending[0]);
    assert.deepEqual(await paths(), [...ascending].sort().reverse());
    await header(de['proposals.col.field']).getByRole('button').click();
    await page.waitForFunction((name) => document.querySelector('#proposals-table th[aria-sort]')?.textContent
      .includes(name), de['proposals.col.field']);
    const fields = await page.$$eval('#proposals-body tr', (trs) => trs.map((tr) => tr.dataset.field));
    assert.deepEqual(fields, [...fields].sort(), 'by field');
    assert.equal(await header(de['proposals.col.file']).getAttribute('aria-sort'), null);
    await screenshot(page, 'selection-proposals-sorted-de');

    const rows = await page.locator('#proposals-body tr').count();
    assert.ok(rows >= 4, `${rows} proposals`);
    const apply = (n) => page.getByRole('button', { name: fill(de['proposals.apply_chosen'], { n }), exact: true });
    const view = page.locator('#view-proposals');
    await view.getByRole('button', { name: de['select.all'], exact: true }).click();
    await apply(rows).waitFor();
    await view.getByRole('button', { name: de['select.invert'], exact: true }).click();
    await apply(0).waitFor();
    const box = (k) => page.locator('#proposals-body tr input[type="checkbox"]').nth(k);
    await box(0).click();
    await box(3).click({ modifiers: ['Shift'] });
    await apply(4).waitFor();
    assert.deepEqual(await page.$$eval('#proposals-body tr input[type="checkbox"]', (els) => els.map((b) => b.checked)),
      Array.from({ length: rows }, (_, k) => k < 4));
    await view.getByRole('button', { name: de['select.invert'], exact: true }).click();
    await apply(rows - 4).waitFor();
    await view.getByRole('button', { name: de['select.none'], exact: true }).click();
    await apply(0).waitFor();
    assert.deepEqual(pageErrors, []);
  });

  test('a run over another folder asks first: "Abbrechen" keeps the library, confirming switches it', async () => {
    await nav('overview', '#library-title');
    const lastRun = (await api('GET', '/api/status')).job.finished_at;
    await page.getByLabel(de['library.folder_label']).fill(other);
    await page.getByRole('button', { name: de['scan.start'] }).click();
    await expectText(page, '#confirm-title', de['library.switch.title']);
    const lines = await page.locator('#confirm-lines p').allTextContents();
    assert.ok(lines.includes(fill(de['library.switch.current'], { folder: library })), lines.join(' / '));
    assert.ok(lines.includes(fill(de['library.switch.new'], { folder: other })), lines.join(' / '));
    await screenshot(page, 'selection-switch-de');
    await page.locator('#confirm-dialog').getByRole('button', { name: de['confirm.cancel'] }).click();
    await sleep(500);
    let status = await api('GET', '/api/status');
    assert.equal(status.root, library, 'the library stays');
    assert.equal(status.job.running, false);
    assert.equal(status.job.finished_at, lastRun, 'no run started');

    await page.getByRole('button', { name: de['scan.start'] }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: de['library.switch.confirm'] }).click();
    await page.waitForFunction((done) => document.getElementById('job-state').textContent === done, de['end.done'],
      { timeout: RUN_MS });
    status = await api('GET', '/api/status');
    assert.equal(status.root, other);

    // The copy in the new folder joins the group of the old one's files: those lie outside now, have
    // no box and say why, and count for nothing in what a move would do.
    await nav('duplicates', '#dups-title');
    await page.locator('#dups-list .group').first().waitFor();
    const members = Object.values(await dups());
    const outside = members.filter((m) => m.outside);
    assert.ok(outside.length >= 1, JSON.stringify(members));
    for (const m of outside) {
      const row = page.locator(`#dups-list tr[data-file-id="${m.id}"]`);
      assert.equal(await row.locator('input[type="checkbox"]').count(), 0, `${m.path} has no box`);
      await expectText(page, `#dups-list tr[data-file-id="${m.id}"] .why.outside`, de['dups.outside_note']);
      assert.equal(m.ticked, false);
    }
    const plan = await api('POST', '/api/duplicates/plan', { ids: null });
    assert.equal(plan.outside, outside.length);
    assert.equal(plan.files, members.length - outside.length);
    await screenshot(page, 'selection-outside-de');
    assert.deepEqual(pageErrors, []);
  });
});
