// The review in the program's own window (WebKitGTK on an X display), driven through WebKitWebDriver,
// which starts the program with --automation: the first-visit guide, a run over a small generated
// library with a local stand-in for the web services, then once in German and once in Italian the
// duplicates (why files are grouped, keeping another file, the list paged and filtered by the server,
// listening, moving after a question), the problem files and the history with its undo of one entry.
// Last the web services go away: a run over a second folder ends with the plain-words message, the
// overview offers to forget the first folder's files, the guide comes back from the settings; ending
// the session ends the program. Screenshots of the window at 1240×860 and 900×600 go to the
// test-artifacts folder. Run under xvfb-run; needs TONWART_BIN (the built program).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  REPO, BIN, ARTIFACTS, TOKEN, de, it, freePort, fill, pattern, startWebServices,
} from './support.mjs';
import { DRIVER, startSession } from './webdriver.mjs';

const MAKE_LIBRARY = path.resolve(REPO, '..', 'shared', 'corpus', 'make_library.py');
const RUN_MS = 300_000;
const KEY = 'window-key';
const SIZES = [[1240, 860], [900, 600]];
const LANGS = [['de', de], ['it', it]];
const PAGE_SIZE = 20; // groups on one page of the duplicates list
// Short tunes stored twice, each a group of its own, so that the duplicates list has a second page.
const EXTRA = ['Abendrot', 'Bergwind', 'Chorprobe', 'Donauwelle', 'Eisblume', 'Feldweg', 'Gartenfest', 'Hafenlicht',
  'Inselreise', 'Jahrmarkt', 'Kirschbaum', 'Lindenhof'];

const HAVE_GENERATOR = fs.existsSync(MAKE_LIBRARY);
if (!HAVE_GENERATOR) console.log(`# skipped: the library generator is missing (${MAKE_LIBRARY})`);

// An eight-second tune of its own (notes and rhythm differ with n, so no two fingerprints meet),
// stored in `dir` and once more in its Kopien/.
function makePair(dir, n, title) {
  const [f1, f2, r1, r2] = [150 + ((n * 97) % 600), 400 + ((n * 211) % 900), 2 + (n % 5), 3 + ((n * 7) % 4)];
  const tune = `aevalsrc=0.3*sin(2*PI*(${f1}+55*mod(floor(t*${r1})\\,7))*t)+0.2*sin(2*PI*(${f2}+40*mod(floor(t*${r2})\\,5))*t):s=44100:d=8`;
  const file = path.join(dir, `${title}.mp3`);
  fs.mkdirSync(path.join(dir, 'Kopien'), { recursive: true });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', tune, '-b:a', '128k',
    '-metadata', 'artist=Anna Beispiel', '-metadata', `title=${title}`, file]);
  fs.copyFileSync(file, path.join(dir, 'Kopien', `${title}.mp3`));
}

describe('the review in the native window', { skip: !HAVE_GENERATOR }, () => {
  let home;
  let library;
  let second; // the folder of the last run
  let broken; // names of the files and links the generator made unreadable
  let services;
  let session;
  let address;
  let fakeBin;

  const api = async (method, route, body) => {
    const response = await fetch(new URL(route, address), {
      method,
      headers: { 'x-token': TOKEN, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(response.status, 200, `${method} ${route}`);
    return response.json();
  };
  const status = () => api('GET', '/api/status');

  // What the window shows: the element's text when it is visible, else null.
  const shown = (css) => session.run((sel) => {
    const node = document.querySelector(sel);
    return node && node.getClientRects().length > 0 ? node.textContent.trim() : null;
  }, css);
  const expectText = (css, ...wanted) => {
    let text;
    return session.waitFor(async () => {
      text = await shown(css);
      return text !== null && wanted.some((w) => (w instanceof RegExp ? w.test(text) : w === text)) && text;
    }, () => `${css} to say ${wanted.map(String).join(' | ')}, not "${text}"`);
  };
  const hidden = async (css) => (await shown(css)) === null;
  const nav = async (view, title, text) => {
    await session.click(`.nav-item[data-view="${view}"]`);
    await expectText(title, text);
  };
  // The page's requests to a route, from the browser's own record of what it loaded.
  const requested = (route) => session.run((r) => performance.getEntriesByType('resource')
    .map((e) => e.name).filter((n) => n.includes(r)), route);
  const scriptErrors = () => session.run(() => window.windowTestErrors ?? ['the error record is gone']);

  // The window at both sizes, a screenshot at each; nothing may need sideways scrolling.
  async function shoot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    for (const [width, height] of SIZES) {
      await resize(width, height);
      const overflow = await session.run(() => [document.documentElement, document.getElementById('content')]
        .map((node) => node.scrollWidth - node.clientWidth));
      assert.deepEqual(overflow, [0, 0], `${name}: no sideways scrolling at ${width}×${height}`);
      await session.screenshot(path.join(ARTIFACTS, `window-${name}-${width}x${height}.png`));
    }
    await resize(...SIZES[0]);
  }
  async function resize(width, height) {
    await session.windowRect(width, height);
    await session.waitFor(() => session.run((w, h) => innerWidth === w && innerHeight === h, width, height),
      `the page to be ${width}×${height}`);
    await session.frames();
  }

  // A run over another folder than the library asks first; `switching` says yes to that.
  async function runOver(folder, texts, end, { switching = false } = {}) {
    await nav('overview', '#library-title', texts['library.title']);
    await session.type('#folder-input', folder);
    await session.click('#scan-button');
    if (switching) {
      await expectText('#confirm-title', texts['library.switch.title']);
      await session.click('#confirm-ok');
    }
    await session.waitFor(async () => {
      const { job } = await status();
      return job.root === folder && !job.running && job.finished_at !== null;
    }, `the run over ${folder} to end`, RUN_MS);
    await expectText('#job-state', texts[end]);
  }

  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    assert.ok(process.env.DISPLAY, 'an X display (run under xvfb-run)');
    assert.ok(fs.existsSync(DRIVER), `${DRIVER} is missing (scripts/install-deps installs webkit2gtk-driver)`);
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-window-'));
    library = path.join(home, 'Musik');
    execFileSync('python3', [MAKE_LIBRARY, library, '--songs', '12', '--seed', '3', '--quiet'], { stdio: 'inherit' });
    EXTRA.forEach((title, n) => makePair(path.join(library, 'Melodien'), n + 1, title));
    const manifest = JSON.parse(fs.readFileSync(path.join(home, 'manifest-3.json'), 'utf8'));
    broken = manifest.files.filter((f) => f.role === 'broken' || (f.role === 'symlink' && !f.decodable))
      .map((f) => path.basename(f.path));
    // Five files of their own: a run ends on a network failure after five lookups fail in a row.
    second = path.join(home, 'Neu');
    ['Neuland', 'Neubau', 'Neumond'].forEach((title, n) => makePair(second, EXTRA.length + n + 1, title));

    // The program must never open a browser: should the window fail, this records the call instead.
    fakeBin = path.join(home, 'bin');
    fs.mkdirSync(fakeBin);
    fs.writeFileSync(path.join(fakeBin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${home}/xdg-open.calls'\n`,
      { mode: 0o755 });

    services = await startWebServices(KEY);
    const port = await freePort();
    const env = { ...process.env };
    delete env.WAYLAND_DISPLAY;
    Object.assign(env, {
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      PATH: `${fakeBin}:${process.env.PATH}`,
      HOME: home,
      XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_STATE_HOME: path.join(home, '.local/state'),
      TONWART_PORT: String(port),
      TONWART_TOKEN: TOKEN,
      TONWART_MB_URL: `${services.base}/ws/2`,
      TONWART_ACOUSTID_URL: `${services.base}/v2/lookup`,
    });
    session = await startSession({ port: await freePort(), binary: BIN, env });
    address = `http://127.0.0.1:${port}/?t=${TOKEN}`;
    assert.match(session.output(), new RegExp(`^Tonwart läuft: ${address.replace(/[.?]/g, '\\$&')}$`, 'm'));
    await api('POST', '/api/settings', { acoustid_key: KEY, use_whisper: '0' });
  });

  after(async () => {
    await session?.end();
    services?.server.close();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('the driven view is the program\'s window with its own page, bridge and first-visit guide', async () => {
    assert.equal((await session.url()).replace(/#\w*$/, ''), address, 'the window loaded the program\'s own address');
    assert.equal(await session.title(), 'Tonwart');
    assert.equal(await session.run(() => typeof window.tonwart?.pick_folder), 'function', 'the folder bridge');
    await session.run(() => {
      window.windowTestErrors = [];
      addEventListener('error', (e) => window.windowTestErrors.push(e.message));
      addEventListener('unhandledrejection', (e) => window.windowTestErrors.push(String(e.reason)));
    });
    await expectText('#guide-title', de['guide.title']);
    await expectText('#guide .guide-steps li:nth-child(2) span', de['guide.speech_text']);
    await shoot('guide-de');
    await session.click('#guide-close');
    await runOver(library, de, 'end.done');
    const { dup_groups: groups } = await status();
    assert.ok(groups > PAGE_SIZE, `${groups} groups: more than one page`);
    assert.ok(!fs.existsSync(path.join(home, 'xdg-open.calls')), 'no browser was opened');
  });

  for (const [lang, texts] of LANGS) {
    test(`${lang}: duplicates, problem files and history in the window`, async () => {
      if (lang !== 'de') {
        await nav('settings', '#settings-title', de['settings.title']);
        await session.click(`label[for="lang-${lang}"]`);
        await expectText('#settings-title', texts['settings.title']);
      }

      // Why files are grouped (on both pages): same content for copies, the fingerprint's likeness
      // for re-encodes.
      await nav('duplicates', '#dups-title', texts['dups.title']);
      await session.waitFor(() => session.findAll('#dups-list .group'), 'the groups');
      const evidenceShown = () => session.run(() => [...document.querySelectorAll('#dups-list .why.evidence')]
        .map((e) => e.textContent));
      const evidence = await evidenceShown();

      // "Diese behalten": another file becomes the one to keep, and the file to keep has no box.
      const chosen = await session.run(() => {
        const row = document.querySelector('#dups-list .group tr[data-role="dup"]');
        return { id: row.dataset.fileId, path: row.querySelector('.path').title,
          button: row.querySelector('.keep-this').textContent.trim() };
      });
      assert.equal(chosen.button, texts['dups.keep_this']);
      await session.click(`#dups-list tr[data-file-id="${chosen.id}"] .keep-this`);
      await expectText('#dups-message', pattern(texts['dups.kept']));
      await expectText(`#dups-list tr[data-file-id="${chosen.id}"] .why.rank`, texts['rank.keep.user']);
      const roles = await session.run((id) => [...document.querySelector(`#dups-list tr[data-file-id="${id}"]`)
        .closest('.group').querySelectorAll('tbody tr')]
        .map((tr) => [tr.dataset.fileId === id, tr.dataset.role, Boolean(tr.querySelector('input[type="checkbox"]'))]),
      chosen.id);
      for (const [isChosen, role, box] of roles) {
        assert.equal(role === 'keep', isChosen, 'the chosen file is the one to keep');
        assert.equal(box, role === 'dup', 'only duplicates have a box');
      }
      await shoot(`keep-${lang}`);

      // The server pages the list and filters it: each page and filter is its own request.
      const { dup_groups: total } = await status();
      await expectText('#dups-pager .pager-range', fill(texts['pager.groups'], { from: 1, to: PAGE_SIZE, total }));
      const firstPage = await session.run(() => document.querySelector('#dups-list .group').dataset.groupId);
      await session.click('#dups-pager .pager-buttons button:last-child');
      await expectText('#dups-pager .pager-range', fill(texts['pager.groups'], { from: PAGE_SIZE + 1, to: total, total }));
      assert.notEqual(await session.run(() => document.querySelector('#dups-list .group').dataset.groupId), firstPage);
      assert.ok((await requested('/api/duplicates?')).some((u) => new URL(u).searchParams.get('offset') === String(PAGE_SIZE)));
      evidence.push(...await evidenceShown());
      assert.ok(evidence.includes(texts['evidence.same_content']), 'copies say they have the same content');
      assert.ok(evidence.some((e) => pattern(texts['evidence.similarity']).test(e)), 'likeness in percent');
      await session.type('#dups-filter-folder', 'Backup');
      const inBackup = (await api('GET', `/api/duplicates?limit=1&folder=${encodeURIComponent(path.join(library, 'Backup'))}`)).total;
      assert.ok(inBackup > 0 && inBackup < total, `${inBackup} of ${total} groups lie partly in Backup/`);
      await expectText('#dups-summary', new RegExp(fill(texts['groups.filtered'], { n: inBackup })));
      await session.waitFor(() => hidden('#dups-pager'), 'no pager for a single page');
      assert.ok(await session.run(() => [...document.querySelectorAll('#dups-list .group')].every(
        (g) => [...g.querySelectorAll('.path')].some((p) => p.title.includes('/Backup/')))), 'every group shown is in Backup/');
      assert.ok((await requested('/api/duplicates?')).some((u) => new URL(u).searchParams.get('folder')?.endsWith('/Backup')));
      await shoot(`filtered-${lang}`);
      await session.type('#dups-filter-folder', '');
      await expectText('#dups-pager .pager-range', fill(texts['pager.groups'], { from: 1, to: PAGE_SIZE, total }));

      // Listening: the window's media stack takes the stream from its token address.
      const mp3 = await session.run(() => [...document.querySelectorAll('#dups-list tbody tr')]
        .find((tr) => tr.querySelector('.path').title.endsWith('.mp3')).dataset.fileId);
      await session.click(`#dups-list tr[data-file-id="${mp3}"] .play`);
      const audio = await session.waitFor(() => session.run(() => {
        const a = document.querySelector('#dups-list audio');
        return a && !a.error && a.readyState >= 1 && { src: a.src };
      }), 'the audio element to load the stream');
      assert.match(audio.src, new RegExp(`/api/files/${mp3}/audio\\?token=${TOKEN}$`));
      await expectText(`#dups-list tr[data-file-id="${mp3}"] .play`, texts['play.stop']);
      await session.waitFor(() => session.run(() => {
        const a = document.querySelector('#dups-list audio');
        return a !== null && !a.error && !a.paused && a.currentTime > 0.2;
      }), 'the file to play');
      await shoot(`playing-${lang}`);
      await session.click(`#dups-list tr[data-file-id="${mp3}"] .play`);
      await session.waitFor(() => session.run(() => document.querySelector('#dups-list audio') === null), 'the player to close');

      // A bulk move asks first; "Abbrechen" moves nothing, the question's own button moves.
      const moved = (await status()).moved;
      await session.click('#dups-move-all');
      await expectText('#confirm-title', pattern(texts['dups.confirm.title']));
      await expectText('#confirm-cancel', texts['confirm.cancel']);
      await shoot(`confirm-move-${lang}`);
      await session.click('#confirm-cancel');
      await session.waitFor(() => hidden('#confirm-dialog'), 'the question to close');
      assert.equal((await status()).moved, moved, 'nothing moved after "Abbrechen"');
      await session.click('#dups-move-all');
      await expectText('#confirm-ok', texts['dups.confirm.move']);
      await session.click('#confirm-ok');
      await expectText('#dups-message', pattern(texts['dups.moved']), pattern(texts['dups.moved_partly']));
      const after = await status();
      assert.ok(after.moved > moved, 'files were moved');
      assert.ok(fs.existsSync(chosen.path), 'the file chosen to keep stays');

      // The problem files: the overview's count of unreadable files opens the list with the causes.
      await nav('overview', '#library-title', texts['library.title']);
      await session.click('a[data-count="errors"]');
      await expectText('#problems-title', texts['problems.title']);
      await expectText('#problems-summary', fill(texts['problems.summary.unreadable'], { n: after.stats.errors }));
      const problems = await session.run(() => [...document.querySelectorAll('#problems-body tr')]
        .map((tr) => [tr.querySelector('.file-name').textContent.trim(), tr.querySelector('.cause-text').textContent.trim()]));
      const causes = Object.keys(texts).filter((k) => k.startsWith('problems.cause.')).map((k) => texts[k]);
      assert.ok(problems.length > 0, 'unreadable files are listed');
      for (const [name, cause] of problems) {
        assert.ok(broken.includes(name), `${name} is one of the broken files or links`);
        assert.ok(causes.includes(cause), `${name}: "${cause}" is a cause in words`);
      }
      await shoot(`problems-${lang}`);

      // The history lists the moves; one entry is undone after its own question.
      await nav('history', '#history-title', texts['history.title']);
      const rows = await session.waitFor(async () => {
        const list = await session.run(() => [...document.querySelectorAll('#history-body tr')]
          .map((tr) => ({ id: tr.dataset.id, type: tr.dataset.type, what: tr.querySelector('.what').textContent.trim() })));
        return list.length > 0 && list;
      }, 'the history');
      assert.ok(rows.every((r) => r.type === 'move' && r.what === texts['history.moved']), JSON.stringify(rows[0]));
      const undone = (await api('GET', '/api/history?limit=1')).items[0];
      assert.equal(String(undone.id), rows[0].id, 'newest first');
      await session.click(`#history-body tr[data-id="${undone.id}"] button`);
      await expectText('#history-ask-title', texts['history.ask_title_one']);
      await shoot(`history-undo-${lang}`);
      await session.click('#history-dialog button[value="confirm"]');
      await expectText('#history-message', fill(texts['history.undone'], { n: 1 }));
      await session.waitFor(async () => !(await session.findAll(`#history-body tr[data-id="${undone.id}"]`)).length,
        'the entry to leave the list');
      assert.ok(fs.existsSync(undone.path) && !fs.existsSync(undone.dst), 'the file is back where it was');
      await shoot(`history-${lang}`);
      assert.deepEqual(await scriptErrors(), []);

      // The next language starts from the same library: the other moves go back too.
      await api('POST', '/api/duplicates/undo');
      const undoneAll = await status();
      assert.equal(undoneAll.moved, 0);
      // The window learns of this undo only from its next status poll, which draws the lists anew (and
      // closes an open player): the next pass begins once the window shows the counts after it.
      await expectText('.nav-item[data-view="duplicates"] [data-nav-count]',
        new Intl.NumberFormat(lang).format(undoneAll.dup_files));
    });
  }

  test('without the web services: the plain message, the offer to forget the first folder, the guide again', async () => {
    services.server.close();
    services.server.closeAllConnections();
    await nav('settings', '#settings-title', it['settings.title']);
    await session.click('label[for="lang-de"]');
    await expectText('#settings-title', de['settings.title']);
    await runOver(second, de, 'end.error', { switching: true });
    await expectText('#job-error', de['job.error_network']);
    await expectText('#job-error-next', de['job.next_network']);
    assert.doesNotMatch(await shown('#job'), /127\.0\.0\.1|network:/, 'the program\'s own message stays in the log');
    const outside = await api('GET', '/api/library/outside');
    assert.ok(outside.count > outside.with_changes, 'files of the first folder can be forgotten');
    await expectText('#outside-text', fill(de['outside.text'], { n: outside.count }));
    await expectText('#outside-folder', library);
    await shoot('error-outside-de');

    await session.click('#outside-forget');
    await expectText('#forget-text', pattern(de['outside.ask_text']), pattern(de['outside.ask_text_one']));
    await shoot('forget-de');
    await session.click('#forget-dialog button[value="cancel"]');
    await session.waitFor(() => hidden('#forget-dialog'), 'the question to close');
    assert.equal((await api('GET', '/api/library/outside')).count, outside.count, 'saying no forgets nothing');

    await nav('settings', '#settings-title', de['settings.title']);
    await session.click('label[for="lang-it"]');
    await session.click('#guide-open');
    await expectText('#guide-title', it['guide.title']);
    await expectText('#job-error', it['job.error_network']);
    await expectText('#job-error-next', it['job.next_network']);
    await shoot('error-guide-it');
    await session.click('#outside-forget');
    await session.click('#forget-dialog button[value="confirm"]');
    await expectText('#outside-message', pattern(it['outside.forgotten']));
    await session.waitFor(() => hidden('#outside'), 'the card to go');
    assert.equal((await api('GET', '/api/library/outside')).count, outside.with_changes);
    assert.deepEqual(await scriptErrors(), []);
    assert.ok(!fs.existsSync(path.join(home, 'xdg-open.calls')), 'no browser was opened');
  });

  test('ending the session closes the window, and the program with it', async () => {
    const { pid } = JSON.parse(fs.readFileSync(path.join(home, '.local/share/Tonwart/instance.json'), 'utf8'));
    await session.cmd('DELETE', '');
    const gone = () => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    };
    await session.waitFor(gone, `the program (${pid}) to end`);
  });
});
