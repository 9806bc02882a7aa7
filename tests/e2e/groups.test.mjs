// The duplicates view a user can trust, in German and Italian, against the real program after a real
// run over a small generated library (a local stand-in answers for the web services): every member
// says why it ranks where it does and what joins it to its group, the file to keep has no box and the
// user can choose another one, filters narrow the list on the server, and every action that changes
// files asks first, saying what it will do. The proposals' buttons ask as well, and their choice
// lasts over pages. Screenshots at 1240×860 and 900×600 go to the test-artifacts folder.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  REPO, BIN, TOKEN, WAIT_MS, de, it, freePort, startProgram, stopAll, launchBrowser, expectText, fill, screenshot,
  pattern, startWebServices,
} from './support.mjs';

const MAKE_LIBRARY = path.resolve(REPO, '..', 'shared', 'corpus', 'make_library.py');
const RUN_MS = 300_000;
const KEY = 'e2e-key';
const SIZES = [[1240, 860], [900, 600]];
const HAVE_GENERATOR = fs.existsSync(MAKE_LIBRARY);
if (!HAVE_GENERATOR) console.log(`# skipped: the library generator is missing (${MAKE_LIBRARY})`);

describe('the duplicates view and the questions before changes', { skip: !HAVE_GENERATOR }, () => {
  let home;
  let library;
  let services;
  let address;
  let browser;

  const call = (page, method, route, body) => page.evaluate(async ([m, r, b, token]) => {
    const headers = { 'x-token': token, 'content-type': 'application/json' };
    const res = await fetch(r, { method: m, headers, body: b === undefined ? undefined : JSON.stringify(b) });
    return res.json();
  }, [method, route, body, TOKEN]);

  // A page in `lang`, with the language stored as the user's choice.
  async function open(lang, [width, height] = SIZES[0]) {
    const context = await browser.newContext({ viewport: { width, height }, locale: 'de-DE' });
    context.setDefaultTimeout(WAIT_MS);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (err) => errors.push(err.message));
    await page.goto(address);
    await call(page, 'POST', '/api/settings', { ui_lang: lang });
    await page.reload();
    await expectText(page, '#library-title', (lang === 'de' ? de : it)['library.title']);
    return { page, context, errors };
  }
  const noSideways = (page) => page.evaluate(() => {
    const content = document.getElementById('content');
    return [document.documentElement.scrollWidth - innerWidth, content.scrollWidth - content.clientWidth];
  });
  async function showDuplicates(page, texts) {
    await page.click('.nav-item[data-view="duplicates"]');
    await expectText(page, '#dups-title', texts['dups.title']);
    await page.locator('#dups-list .group').first().waitFor();
  }

  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-groups-'));
    library = path.join(home, 'Musik');
    execFileSync('python3', [MAKE_LIBRARY, library, '--songs', '12', '--seed', '3', '--quiet'], { stdio: 'inherit' });
    services = await startWebServices(KEY);
    const program = startProgram(home, await freePort(), {
      TONWART_MB_URL: `${services.base}/ws/2`,
      TONWART_ACOUSTID_URL: `${services.base}/v2/lookup`,
    });
    address = await program.ready;
    browser = await launchBrowser();
    const { page, context } = await open('de');
    await call(page, 'POST', '/api/settings', { acoustid_key: KEY, use_whisper: false });
    await call(page, 'POST', '/api/scan', { root: library });
    const until = Date.now() + RUN_MS;
    for (;;) {
      const { job } = await call(page, 'GET', '/api/status');
      if (!job.running && job.phase === 'done') break;
      assert.ok(Date.now() < until && !job.error, `the run ends well: ${JSON.stringify(job)}`);
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
    await context.close();
  });

  after(async () => {
    await browser?.close();
    services?.server.close();
    stopAll();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  for (const [lang, texts] of [['de', de], ['it', it]]) {
    test(`${lang}: every member says why it ranks where it does and what joins it to its group`, async () => {
      const { page, context, errors } = await open(lang);
      await showDuplicates(page, texts);
      const rows = await page.$$eval('#dups-list tbody tr', (trs) => trs.map((tr) => ({
        role: tr.dataset.role,
        box: Boolean(tr.querySelector('input[type="checkbox"]')),
        rank: tr.querySelector('.why.rank')?.textContent ?? '',
        evidence: [...tr.querySelectorAll('.why.evidence, .why.link')].map((e) => e.textContent),
        kind: tr.closest('.group').dataset.kind,
      })));
      const keepTexts = Object.keys(texts).filter((k) => k.startsWith('rank.keep.')).map((k) => texts[k]);
      for (const row of rows) {
        assert.equal(row.box, row.role === 'dup', 'only duplicates have a box, never the file to keep');
        if (row.role === 'keep') assert.ok(keepTexts.includes(row.rank), row.rank);
        else assert.ok(Object.keys(texts).some((k) => k.startsWith('rank.other.') && pattern(texts[k]).test(row.rank)), row.rank);
      }
      const evidence = rows.flatMap((r) => r.evidence);
      assert.ok(evidence.includes(texts['evidence.same_content']), 'exact copies say so');
      assert.ok(evidence.some((e) => pattern(texts['evidence.similarity']).test(e)), 'fingerprint likeness in percent');
      assert.ok(evidence.some((e) => pattern(texts['link.points_to']).test(e)), 'a link names its target');
      assert.doesNotMatch(await page.textContent('#view-duplicates'), /Byte für Byte|byte per byte/i);
      for (const size of SIZES) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        assert.deepEqual(await noSideways(page), [0, 0], `no sideways scrolling at ${size.join('×')}`);
        await screenshot(page, `groups-${lang}-${size.join('x')}`);
      }
      await page.click('.nav-item[data-view="versions"]');
      await page.locator('#versions-list .group').first().waitFor();
      const marks = await page.locator('#versions-list .why.evidence').allTextContents();
      assert.ok(marks.some((m) => pattern(texts['evidence.markers']).test(m)), 'versions name their marker');
      await screenshot(page, `versions-evidence-${lang}`);
      assert.deepEqual(errors, []);
      await context.close();
    });

    test(`${lang}: filters narrow the list on the server and the order can be turned`, async () => {
      const { page, context, errors } = await open(lang);
      await showDuplicates(page, texts);
      const view = page.locator('#view-duplicates');
      const all = await page.locator('#dups-list .group').count();
      const requests = [];
      page.on('request', (r) => { if (r.url().includes('/api/duplicates?')) requests.push(new URL(r.url())); });
      await view.getByLabel(texts['groups.filter.kind']).selectOption('exact');
      await page.waitForFunction(() => [...document.querySelectorAll('#dups-list .group')].every((g) => g.dataset.kind === 'exact'));
      await expectText(page, '#dups-summary', new RegExp(fill(texts['groups.filtered'], { n: '\\d+' })));
      await view.getByLabel(texts['groups.filter.kind']).selectOption('');
      const filtered = page.waitForResponse((r) => r.url().includes('folder=') && !r.url().includes('group_kind='));
      await view.getByLabel(texts['groups.filter.folder']).fill('Backup');
      const shown = (await (await filtered).json()).groups.length;
      assert.ok(shown > 0 && shown < all, `${shown} of ${all} groups lie partly in Backup/`);
      await page.waitForFunction(() => [...document.querySelectorAll('#dups-list .group')].every(
        (g) => [...g.querySelectorAll('.path')].some((p) => p.title.includes('/Backup/'))));
      await view.getByLabel(texts['groups.filter.folder']).fill('');
      await view.getByLabel(texts['groups.filter.search']).fill('zz-nothing-zz');
      await expectText(page, '#dups-empty', texts['groups.none_match']);
      await view.getByLabel(texts['groups.filter.search']).fill('');
      await view.getByLabel(texts['groups.filter.sort']).selectOption('members');
      await view.getByLabel(texts['groups.filter.order']).selectOption('desc');
      await page.waitForFunction(() => {
        const sizes = [...document.querySelectorAll('#dups-list .group')].map((g) => g.querySelectorAll('tbody tr').length);
        return sizes.length > 1 && sizes.every((n, i) => i === 0 || sizes[i - 1] >= n);
      });
      const last = requests.at(-1);
      assert.equal(last.searchParams.get('sort'), 'members');
      assert.equal(last.searchParams.get('order'), 'desc');
      assert.ok(requests.every((u) => u.searchParams.get('limit') !== '-1'), 'never the whole list at once');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  test('de: the user keeps another file, and moving asks first and says what it frees', async () => {
    const { page, context, errors } = await open('de');
    await showDuplicates(page, de);
    const group = page.locator('#dups-list .group').first();
    const dupRow = group.locator('tbody tr[data-role="dup"]').first();
    const chosenId = await dupRow.getAttribute('data-file-id');
    const chosenPath = await dupRow.locator('.path').getAttribute('title');
    const keepButton = dupRow.locator('.keep-this');
    assert.equal((await keepButton.textContent()).trim(), de['dups.keep_this']);
    await keepButton.click();
    await expectText(page, '#dups-message', pattern(de['dups.kept']));
    const kept = page.locator(`#dups-list tr[data-file-id="${chosenId}"]`);
    assert.equal(await kept.getAttribute('data-role'), 'keep');
    await expectText(page, `#dups-list tr[data-file-id="${chosenId}"] .why.rank`, de['rank.keep.user']);
    await expectText(page, `#dups-list .group[data-group-id="${await group.getAttribute('data-group-id')}"] .user-choice`,
      de['dups.user_choice']);

    // The question names the count, the folders, the target and the space; "Abbrechen" moves nothing.
    await page.getByRole('button', { name: de['dups.move_all'] }).click();
    const dialog = page.locator('#confirm-dialog');
    await expectText(page, '#confirm-title', pattern(de['dups.confirm.title']));
    const lines = await dialog.locator('#confirm-lines p').allTextContents();
    assert.ok(lines.some((l) => l.includes(path.join(library, 'Duplikate'))), lines.join(' / '));
    assert.ok(lines.some((l) => pattern(de['dups.confirm.space']).test(l) || pattern(de['dups.confirm.space_links']).test(l)));
    assert.ok(lines.includes(de['dups.confirm.back']));
    for (const size of SIZES) {
      await page.setViewportSize({ width: size[0], height: size[1] });
      await screenshot(page, `confirm-move-de-${size.join('x')}`);
    }
    await dialog.getByRole('button', { name: de['confirm.cancel'] }).click();
    assert.equal((await call(page, 'GET', '/api/status')).moved, 0);

    await page.getByRole('button', { name: de['dups.move_all'] }).click();
    await dialog.getByRole('button', { name: de['dups.confirm.move'] }).click();
    await expectText(page, '#dups-message', pattern(de['dups.moved']), pattern(de['dups.moved_partly']));
    assert.ok(fs.existsSync(chosenPath), 'the file the user chose to keep stays');

    // A moved file deleted from Duplikate cannot come back: the page says so instead of a plain success.
    const moved = (await call(page, 'GET', '/api/history?limit=1')).items[0];
    fs.rmSync(moved.dst);
    const standing = (await call(page, 'GET', '/api/status')).moved;
    await page.getByRole('button', { name: de['dups.undo'] }).click();
    await expectText(page, '#confirm-title', pattern(de['dups.confirm_undo.title']));
    await page.locator('#confirm-dialog').getByRole('button', { name: de['dups.confirm_undo.confirm'] }).click();
    await expectText(page, '#dups-message', fill(de['undo.partly'], { n: standing - 1, total: standing }));
    assert.ok(await page.locator('#dups-message.error').isVisible(), 'said as a problem, not as a success');
    assert.equal((await call(page, 'GET', '/api/status')).moved, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const [lang, texts] of [['de', de], ['it', it]]) {
    test(`${lang}: proposals ask before writing and undoing, and a choice lasts over pages`, async () => {
      const { page, context, errors } = await open(lang);
      await page.click('.nav-item[data-view="proposals"]');
      await page.locator('#proposals-body tr').first().waitFor();
      await page.setViewportSize({ width: 900, height: 600 });
      assert.deepEqual(await noSideways(page), [0, 0], 'the proposals need no sideways scrolling at 900×600');
      await screenshot(page, `proposals-${lang}-900x600`);
      await page.setViewportSize({ width: 1240, height: 860 });
      await page.locator('#proposals-body tr input[type="checkbox"]').first().check();
      const next = page.locator('#proposals-pager button').nth(1);
      let chosen = 1;
      if (await next.isEnabled()) {
        await next.click();
        await page.waitForFunction(() => !document.querySelector('#proposals-body tr input:checked'));
        await page.locator('#proposals-body tr input[type="checkbox"]').first().check();
        chosen = 2;
        await page.locator('#proposals-pager button').first().click();
        await page.waitForFunction(() => document.querySelector('#proposals-body tr input[type="checkbox"]').checked);
      }
      await page.getByRole('button', { name: fill(texts['proposals.apply_chosen'], { n: chosen }) }).click();
      await expectText(page, '#confirm-title', pattern(texts['proposals.confirm.title'], { n: chosen }));
      await screenshot(page, `confirm-apply-${lang}`);
      await page.locator('#confirm-dialog').getByRole('button', { name: texts['confirm.cancel'] }).click();
      assert.equal((await call(page, 'GET', '/api/status')).applied, 0, 'nothing written without a yes');
      await page.getByRole('button', { name: fill(texts['proposals.apply_chosen'], { n: chosen }) }).click();
      await page.locator('#confirm-dialog').getByRole('button', { name: texts['proposals.confirm.apply'] }).click();
      await expectText(page, '#proposals-message', fill(texts['proposals.written'], { n: chosen }));

      await page.getByRole('button', { name: texts['proposals.undo'] }).click();
      const lines = await page.locator('#confirm-lines p').allTextContents();
      assert.ok(lines.includes(texts['undo.not_again']), 'says that undone proposals are not proposed again');
      await screenshot(page, `confirm-undo-${lang}`);
      await page.locator('#confirm-dialog').getByRole('button', { name: texts['proposals.confirm_undo.confirm'] }).click();
      await expectText(page, '#proposals-message', fill(texts['proposals.restored'], { n: chosen }));
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
