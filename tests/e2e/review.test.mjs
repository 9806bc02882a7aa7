// A whole review in a real browser against the real program: settings, a run over a small generated
// library with a local stand-in for the web services, duplicates moved and brought back, green
// proposals written into the files and undone, the page in Italian at the smallest window size, quit.
// The steps build on each other and share one page. Screenshots of every view in both languages go
// to the test-artifacts folder next to the program.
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

// The generator of synthetic libraries lives beside the repository.
const MAKE_LIBRARY = path.resolve(REPO, '..', 'shared', 'corpus', 'make_library.py');
const RUN_MS = 300_000; // the run itself: fingerprints and rate-limited lookups of ~50 files
const KEY = 'e2e-key';
const VIEWS = ['overview', 'duplicates', 'versions', 'proposals', 'settings'];
// Something that shows a view has its content.
const VIEW_FILLED = { overview: '[data-count="files"]', duplicates: '#dups-list .group',
  versions: '#versions-list .group, #versions-empty', proposals: '#proposals-body tr', settings: '#setting-acoustid-key' };
const VIEW_TITLES = { overview: '#library-title', duplicates: '#dups-title', versions: '#versions-title',
  proposals: '#proposals-title', settings: '#settings-title' };

// The tags of an audio file as ffprobe reads them, names in lower case.
function tagsOf(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format_tags:stream_tags', '-of', 'json', file]);
  const json = JSON.parse(out);
  const all = { ...(json.streams ?? []).reduce((acc, s) => ({ ...acc, ...(s.tags ?? {}) }), {}), ...(json.format?.tags ?? {}) };
  return Object.fromEntries(Object.entries(all).map(([k, v]) => [k.toLowerCase(), v]));
}

// The library generator lives beside the source tree; without it there is nothing to review.
const HAVE_GENERATOR = fs.existsSync(MAKE_LIBRARY);
if (!HAVE_GENERATOR) console.log(`# skipped: the library generator is missing (${MAKE_LIBRARY})`);

describe('reviewing a library in the page', { skip: !HAVE_GENERATOR }, () => {
  let home;
  let library;
  let services;
  let program;
  let address;
  let browser;
  let context;
  let page;
  const pageErrors = [];

  const api = (route) =>
    page.evaluate(async ([r, token]) => (await fetch(r, { headers: { 'x-token': token } })).json(), [route, TOKEN]);
  const nav = async (view) => {
    await page.click(`.nav-item[data-view="${view}"]`);
    await page.locator(VIEW_TITLES[view]).waitFor({ state: 'visible' });
  };
  const onDisk = (file) => fs.existsSync(path.resolve(library, file));

  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-review-'));
    library = path.join(home, 'Musik');
    execFileSync('python3', [MAKE_LIBRARY, library, '--songs', '12', '--seed', '1', '--quiet'], { stdio: 'inherit' });
    services = await startWebServices(KEY);
    program = startProgram(home, await freePort(), {
      TONWART_MB_URL: `${services.base}/ws/2`,
      TONWART_ACOUSTID_URL: `${services.base}/v2/lookup`,
    });
    address = await program.ready;
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1240, height: 860 }, locale: 'de-DE' });
    context.setDefaultTimeout(WAIT_MS);
    page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(address);
    await expectText(page, '#job-state', de['state.idle']);
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    services?.server.close();
    stopAll();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('settings are stored as texts and read back', async () => {
    await nav('settings');
    await page.getByLabel(de['settings.acoustid_key']).fill(`  ${KEY} `);
    await page.getByLabel(de['settings.comment_lang.it']).check();
    await page.getByLabel(de['settings.use_whisper']).uncheck();
    await page.getByRole('button', { name: de['settings.save'] }).click();
    await expectText(page, '#settings-message', de['settings.saved']);
    assert.deepEqual(await api('/api/settings'),
      { acoustid_key: KEY, comment_lang: 'it', ui_lang: 'de', use_whisper: '0' });

    await page.reload();
    await expectText(page, '#settings-title', de['settings.title']);
    await page.waitForFunction((key) => document.getElementById('setting-acoustid-key').value === key, KEY);
    assert.ok(await page.getByLabel(de['settings.comment_lang.it']).isChecked());
    assert.ok(!(await page.getByLabel(de['settings.use_whisper']).isChecked()));
    await screenshot(page, 'settings-de');
  });

  test('a run over the typed folder shows its progress and ends with its mark', async () => {
    await nav('overview');
    await page.getByLabel(de['library.folder_label']).fill(library);
    await page.getByRole('button', { name: de['scan.start'] }).click();

    // Fingerprints and lookups take long enough to be seen in progress.
    await expectText(page, '#progress-count', pattern(de['job.count']));
    const phases = ['scan', 'fingerprint', 'duplicates', 'lookup', 'proposals'].map((p) => de[`phase.${p}`]);
    await expectText(page, '#job-state', ...phases);
    await expectText(page, '#progress-eta', de['eta.unknown'], de['eta.less_minute'], pattern(de['eta.minutes']),
      pattern(de['eta.hours']));
    await screenshot(page, 'overview-running-de');

    await page.waitForFunction((done) => document.getElementById('job-state').textContent === done,
      de['end.done'], { timeout: RUN_MS });
    await expectText(page, '#job-state', de['end.done']);
    assert.ok(await page.isHidden('#job-progress'));
    assert.ok(await page.isHidden('#job-error'), 'no error after the run');
    assert.notEqual((await page.textContent('#job-last-run')).trim(), de['job.never']);
    await expectText(page, '#library-root', library);

    const status = await api('/api/status');
    assert.equal(status.job.phase, 'done');
    assert.ok(status.stats.files > 0 && status.dup_groups > 0, 'files and duplicate groups found');
    assert.ok(status.proposals.green > 0, 'the stand-in match gives green proposals');
    assert.ok(services.seen.some((r) => r.path === '/v2/lookup' && new URLSearchParams(r.body).get('client') === KEY),
      'the stored key reached the lookup');
    await page.waitForFunction((n) => document.querySelector('[data-count="files"]').textContent === n,
      new Intl.NumberFormat('de-DE').format(status.stats.files));
    await screenshot(page, 'overview-de');
  });

  test('duplicates: the chosen files move into Duplikate and come back', async () => {
    const before = await api('/api/status');
    await nav('duplicates');
    await page.locator('#dups-list .group').first().waitFor();
    const kinds = ['exact', 'fingerprint', 'name'].map((k) => de[`kind.${k}`]);
    for (const badge of await page.locator('#dups-list .badge').allTextContents()) assert.ok(kinds.includes(badge), badge);

    // By default every file marked as a duplicate is chosen; the file to keep has no box.
    const rows = await page.$$eval('#dups-list tbody tr', (trs) => trs.map((tr) => ({
      role: tr.dataset.role,
      checked: tr.querySelector('input[type="checkbox"]')?.checked ?? null,
      path: tr.querySelector('.path').title,
    })));
    for (const row of rows) assert.equal(row.checked, row.role === 'dup' ? true : null, `${row.path} (${row.role})`);
    assert.ok(rows.some((r) => r.role === 'keep'));
    const n = before.dup_files;
    await expectText(page, '#dups-selection', pattern(de['dups.selection'], { n }));
    await screenshot(page, 'duplicates-de');

    // Reveal asks the program to show the file; the request is caught here so no file manager opens.
    const revealed = [];
    await page.route('**/api/reveal', (route) => {
      revealed.push(route.request().postDataJSON());
      return route.fulfill({ json: { ok: true } });
    });
    await page.locator('#dups-list tbody tr').first().getByRole('button', { name: de['dups.reveal'] }).click();
    assert.deepEqual(revealed, [{ path: rows[0].path }]);

    // A refusal is said in words.
    // Every change asks first.
    const confirm = (name) => page.locator('#confirm-dialog').getByRole('button', { name }).click();
    await page.route('**/api/duplicates/move', (route) => route.fulfill({ status: 409, json: { detail: 'busy' } }),
      { times: 1 });
    await page.getByRole('button', { name: de['dups.move_chosen'] }).click();
    await confirm(de['dups.confirm.move']);
    await expectText(page, '#dups-message', de['error.busy']);

    // Leave one duplicate out of the choice, move the rest.
    const firstDup = rows.find((r) => r.role === 'dup');
    const moving = rows.filter((r) => r.role === 'dup' && r !== firstDup);
    const firstBox = page.getByLabel(fill(de['dups.choose_label'], { file: path.basename(firstDup.path) })).first();
    await firstBox.uncheck();
    const oneLeftOut = de['dups.selection_unticked'].replace('{n}', '1');
    await expectText(page, '#dups-selection', pattern(`${de['dups.selection']} · ${oneLeftOut}`, { n: n - 1 }));
    await page.getByRole('button', { name: de['dups.move_chosen'] }).click();
    await expectText(page, '#confirm-title', fill(de['dups.confirm.title'], { n: n - 1 }));
    await confirm(de['dups.confirm.move']);
    await expectText(page, '#dups-message', fill(de['dups.moved'], { n: n - 1 }));
    assert.ok(onDisk(firstDup.path), 'the file left out stays');
    for (const row of moving) assert.ok(!onDisk(row.path), `${row.path} was moved`);
    assert.ok(fs.existsSync(path.join(library, 'Duplikate')));
    assert.equal((await api('/api/status')).moved, n - 1);

    await page.getByRole('button', { name: de['dups.undo'] }).click();
    await confirm(de['dups.confirm_undo.confirm']);
    await expectText(page, '#dups-message', fill(de['dups.restored'], { n: n - 1 }));
    for (const row of moving) assert.ok(onDisk(row.path), `${row.path} is back`);

    // The file left out stays unticked after the undo; moving all leaves it where it is and says so.
    await page.locator('#dups-list .group').first().waitFor();
    assert.equal(await firstBox.isChecked(), false, 'the untick outlasts the move and its undo');
    await page.getByRole('button', { name: de['dups.move_all'] }).click();
    await expectText(page, '#confirm-title', fill(de['dups.confirm.title'], { n: n - 1 }));
    assert.ok((await page.locator('#confirm-lines p').allTextContents()).includes(fill(de['dups.confirm.unticked'], { n: 1 })));
    await confirm(de['dups.confirm.move']);
    await expectText(page, '#dups-message', fill(de['dups.moved'], { n: n - 1 }));
    assert.ok(onDisk(firstDup.path), 'moving all leaves the unticked file too');
    // Ticked again, it goes as well.
    await firstBox.check();
    await expectText(page, '#dups-selection', pattern(de['dups.selection'], { n: 1 }));
    await page.getByRole('button', { name: de['dups.move_all'] }).click();
    await confirm(de['dups.confirm.move']);
    await expectText(page, '#dups-message', fill(de['dups.moved'], { n: 1 }));
    await expectText(page, '#dups-empty', de['dups.empty']);
    await page.getByRole('button', { name: de['dups.undo'] }).click();
    await confirm(de['dups.confirm_undo.confirm']);
    await expectText(page, '#dups-message', fill(de['dups.restored'], { n }));
    await page.locator('#dups-list .group').first().waitFor();
    const after = await api('/api/status');
    assert.equal(after.moved, 0);
    assert.equal(after.dup_files, n);
  });

  test('versions are shown for information and never offered for moving', async () => {
    await nav('versions');
    await expectText(page, '#versions-summary', pattern(de['versions.summary']));
    // The list has come when it shows a group or says that there is none.
    await page.locator('#versions-list .group, #versions-empty').first().waitFor({ state: 'visible' });
    const groups = await page.locator('#versions-list .group').count();
    if (groups === 0) await expectText(page, '#versions-empty', de['versions.empty']);
    for (const badge of await page.locator('#versions-list .badge').allTextContents()) assert.equal(badge, de['kind.similar']);
    assert.equal(await page.locator('#view-versions input[type="checkbox"]').count(), 0);
    assert.equal(await page.locator('#view-versions').getByRole('button', { name: de['dups.move_all'] }).count(), 0);
    await screenshot(page, 'versions-de');
  });

  test('in Italian every view has its texts and fits the smallest window', async () => {
    await nav('settings');
    await page.getByText(it['lang.it'], { exact: true }).click();
    await expectText(page, '#settings-title', it['settings.title']);
    // The page switches first and stores the choice right after.
    await page.waitForFunction(async (token) => {
      const settings = await (await fetch('/api/settings', { headers: { 'x-token': token } })).json();
      return settings.ui_lang === 'it';
    }, TOKEN, { polling: 250 });
    await page.setViewportSize({ width: 900, height: 600 });
    for (const view of VIEWS) {
      await nav(view);
      await expectText(page, `.nav-item[data-view="${view}"] [data-i18n]`, it[`nav.${view}`]);
      await page.locator(VIEW_FILLED[view]).first().waitFor({ state: 'visible' });
      const overflow = await page.evaluate(() => {
        const content = document.getElementById('content');
        return [document.documentElement.scrollWidth - innerWidth, content.scrollWidth - content.clientWidth];
      });
      assert.deepEqual(overflow, [0, 0], `${view} needs no sideways scrolling at 900×600`);
      await screenshot(page, `${view}-it`);
    }
    await nav('overview');
    await expectText(page, '#job-state', it['end.done']);
    await nav('duplicates');
    await expectText(page, '#dups-list .group-explain', ...['exact', 'fingerprint', 'name'].map((k) => it[`kind.${k}.text`]));

    // Back to German and a roomy window for the steps that follow.
    await nav('settings');
    await page.getByText(de['lang.de'], { exact: true }).click();
    await expectText(page, '#settings-title', de['settings.title']);
    await page.setViewportSize({ width: 1240, height: 860 });
  });

  test('proposals: filtered, chosen ones and all green ones written into the files, then undone', async () => {
    const before = await api('/api/status');
    const green = before.proposals.green;
    await nav('proposals');
    await page.locator('#proposals-body tr').first().waitFor();
    for (const [confidence, count] of Object.entries(before.proposals)) {
      await expectText(page, `.chip[data-confidence="${confidence}"] .chip-count`, String(count));
    }
    await screenshot(page, 'proposals-de');

    // Filters: a field, a colour (through its count), and a piece of a file name.
    await page.locator('#view-proposals').getByLabel(de['filter.field']).selectOption('year');
    await page.waitForFunction(() => [...document.querySelectorAll('#proposals-body tr')].every((tr) => tr.dataset.field === 'year'));
    await page.locator('#view-proposals').getByLabel(de['filter.field']).selectOption('');
    await page.click('.chip[data-confidence="green"]');
    assert.equal(await page.inputValue('#filter-confidence'), 'green');
    await page.waitForFunction(() => [...document.querySelectorAll('#proposals-body tr')].every((tr) => tr.dataset.confidence === 'green'));
    const name = (await page.locator('#proposals-body tr .file-name').first().textContent()).trim();
    const piece = name.slice(0, 6);
    await page.locator('#view-proposals').getByLabel(de['filter.search']).fill(piece);
    await page.waitForFunction((p) => {
      const texts = [...document.querySelectorAll('#proposals-body tr .file')].map((td) => td.textContent.toLowerCase());
      return texts.length > 0 && texts.every((text) => text.includes(p.toLowerCase()));
    }, piece);
    await page.locator('#view-proposals').getByLabel(de['filter.search']).fill('zz-no-such-file-zz');
    await expectText(page, '#proposals-empty', de['proposals.none_match']);
    await page.locator('#view-proposals').getByLabel(de['filter.search']).fill('');
    await page.waitForFunction((n) => document.querySelectorAll('#proposals-body tr').length === Math.min(n, 50), green);

    // Two rows chosen and written: the files carry the new values.
    const chosen = await page.$$eval('#proposals-body tr', (trs) => trs.slice(0, 2).map((tr) => ({
      path: tr.querySelector('.path').title, field: tr.dataset.field, value: tr.querySelector('.new').textContent,
    })));
    for (const box of await page.locator('#proposals-body tr input[type="checkbox"]').all().then((b) => b.slice(0, 2))) {
      await box.check();
    }
    const confirm = (name) => page.locator('#confirm-dialog').getByRole('button', { name }).click();
    await page.getByRole('button', { name: fill(de['proposals.apply_chosen'], { n: 2 }) }).click();
    await confirm(de['proposals.confirm.apply']);
    await expectText(page, '#proposals-message', fill(de['proposals.written'], { n: 2 }));
    for (const row of chosen) {
      const tags = tagsOf(path.resolve(library, row.path));
      const values = Object.values(tags);
      assert.ok(values.some((v) => v === row.value || v.startsWith(row.value)), `${row.path}: ${row.field} ${row.value} in ${JSON.stringify(tags)}`);
    }

    await page.getByRole('button', { name: fill(de['proposals.apply_green'], { n: green - 2 }) }).click();
    await confirm(de['proposals.confirm.apply']);
    // A linked file shares its tags with its target: the second of the two finds the field
    // filled meanwhile and is skipped, so a few fewer than chosen may be written.
    const written = [0, 1, 2, 3, 4].map((k) => fill(de['proposals.written'], { n: green - 2 - k }));
    await expectText(page, '#proposals-message', ...written);
    await expectText(page, '.chip[data-confidence="green"] .chip-count', '0');
    const applied = (await api('/api/status')).applied;
    assert.ok(applied <= green && applied >= green - 4, `${applied} of ${green} applied`);

    await page.getByRole('button', { name: de['proposals.undo'] }).click();
    await confirm(de['proposals.confirm_undo.confirm']);
    await expectText(page, '#proposals-message', fill(de['proposals.restored'], { n: applied }));
    assert.equal((await api('/api/status')).applied, 0);
    for (const row of chosen) {
      const values = Object.values(tagsOf(path.resolve(library, row.path)));
      assert.ok(!values.includes(row.value), `${row.path}: ${row.value} is gone again`);
    }
  });

  test('quitting asks, then ends the program', async () => {
    await page.getByRole('button', { name: de['quit.button'] }).click();
    await page.getByRole('dialog').getByRole('button', { name: de['quit.confirm'] }).click();
    assert.deepEqual(await program.exited, { code: 0, signal: null });
    await expectText(page, '#ended h1', de['ended.title']);
    assert.deepEqual(pageErrors, [], 'script errors on the page');
  });
});
