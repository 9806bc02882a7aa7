// Listening and problem files in a real browser against the real program: a small library made with
// ffmpeg (two pairs of copies, one of them in a format the page cannot play, a clip too short for a
// fingerprint, a file that is no audio at all) is scanned with a local stand-in for the web services;
// then a group member and a proposal's file are played, one at a time, and the problem lists are
// read, in German and in Italian. Screenshots go to the test-artifacts folder next to the program.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  BIN, TOKEN, WAIT_MS, de, it, freePort, startProgram, stopAll, launchBrowser, expectText, fill, screenshot, startWebServices,
} from './support.mjs';

const KEY = 'media-key';
const RUN_MS = 120_000;
const SIZES = [{ width: 1240, height: 860 }, { width: 900, height: 600 }];

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
}

// Two tunes of eight seconds, each stored twice (exact duplicates), one of them as WMA.
function makeLibrary(root) {
  fs.mkdirSync(path.join(root, 'Alben'), { recursive: true });
  const tune = (f1, f2) => `aevalsrc=0.3*sin(2*PI*(${f1}+55*mod(floor(t*4)\\,7))*t)+0.2*sin(2*PI*(${f2}+40*mod(floor(t*3)\\,5))*t):s=44100:d=8`;
  ffmpeg('-f', 'lavfi', '-i', tune(220, 330), '-b:a', '128k', path.join(root, 'Erste Melodie.mp3'));
  fs.copyFileSync(path.join(root, 'Erste Melodie.mp3'), path.join(root, 'Alben', 'Erste Melodie.mp3'));
  ffmpeg('-f', 'lavfi', '-i', tune(520, 150), path.join(root, 'Zweite Melodie.wma'));
  fs.copyFileSync(path.join(root, 'Zweite Melodie.wma'), path.join(root, 'Alben', 'Zweite Melodie.wma'));
  ffmpeg('-f', 'lavfi', '-i', 'sine=f=440:d=0.5', path.join(root, 'Kurz.wav'));
  fs.writeFileSync(path.join(root, 'Kaputt.mp3'), 'this is no audio at all\n'.repeat(200));
}

describe('listening and problem files', () => {
  let home;
  let services;
  let program;
  let address;
  let browser;

  const api = async (method, route, body) => {
    const response = await fetch(new URL(route, address), {
      method,
      headers: { 'x-token': TOKEN, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(response.status, 200, `${method} ${route}`);
    return response.json();
  };

  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-media-'));
    const library = path.join(home, 'Musik');
    makeLibrary(library);
    services = await startWebServices(null, { date: '1987-03-01', genre: 'jazz', votes: 4 });
    program = startProgram(home, await freePort(), {
      TONWART_MB_URL: `${services.base}/ws/2`,
      TONWART_ACOUSTID_URL: `${services.base}/v2/lookup`,
    });
    address = await program.ready;
    await api('POST', '/api/settings', { acoustid_key: KEY, use_whisper: '0' });
    await api('POST', '/api/scan', { root: library });
    const until = Date.now() + RUN_MS;
    while ((await api('GET', '/api/status')).job.running) {
      assert.ok(Date.now() < until, 'the run ends');
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    services?.server.close();
    stopAll();
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  // A page in `lang` at `viewport`, failing on script errors.
  async function withPageIn(lang, viewport, body) {
    await api('POST', '/api/settings', { ui_lang: lang });
    const context = await browser.newContext({ viewport, locale: lang === 'it' ? 'it-IT' : 'de-DE' });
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

  // The window shows the page in WebKitGTK, which plays media through GStreamer: the same plugins
  // must play the stream from its address (the token in the query, as an audio element sends it).
  test('the window\'s media stack plays the stream of each playable format', async () => {
    const groups = await api('GET', '/api/duplicates?limit=-1');
    const files = groups.groups.flatMap((g) => g.members).filter((m) => m.fmt && !/wma/i.test(m.fmt));
    assert.ok(files.length > 0, 'a playable group member');
    for (const file of files.slice(0, 2)) {
      const uri = new URL(`/api/files/${file.id}/audio?token=${TOKEN}`, address).href;
      execFileSync('gst-launch-1.0', ['-q', 'playbin', `uri=${uri}`, 'audio-sink=fakesink sync=false',
        'video-sink=fakesink'], { timeout: 60_000, stdio: 'pipe' });
    }
  });

  const playing = (page, index) => page.waitForFunction((i) => {
    const audio = document.querySelectorAll('audio')[i];
    return audio && !audio.paused && audio.currentTime > 0.2;
  }, index, { timeout: WAIT_MS });

  for (const [lang, texts] of [['de', de], ['it', it]]) {
    test(`a group member and a proposal's file play, one at a time (${lang})`, async () => {
      await withPageIn(lang, SIZES[0], async (page) => {
        await page.click('.nav-item[data-view="duplicates"]');
        const mp3Group = page.locator('#dups-list .group').filter({ hasText: 'Erste Melodie.mp3' });
        const buttons = mp3Group.getByRole('button', { name: fill(texts['play.label'], { file: 'Erste Melodie.mp3' }) });
        await buttons.first().waitFor({ state: 'visible' });
        assert.equal(await buttons.count(), 2, 'each member has its play button');
        assert.equal((await buttons.first().textContent()).trim(), texts['play.button']);
        await screenshot(page, `group-play-${lang}-1240`);

        await buttons.first().click();
        await playing(page, 0);
        assert.equal((await buttons.first().textContent()).trim(), texts['play.stop']);
        await screenshot(page, `group-playing-${lang}-1240`);
        // The second member takes over: the first player is gone.
        await buttons.nth(1).click();
        await playing(page, 0);
        assert.equal(await page.locator('audio').count(), 1);
        assert.equal(await mp3Group.locator('tr').nth(2).locator('audio').count(), 1, 'the second member plays');
        assert.equal((await buttons.first().textContent()).trim(), texts['play.button']);

        // A format the page cannot play says so instead.
        const wmaGroup = page.locator('#dups-list .group').filter({ hasText: 'Zweite Melodie.wma' });
        await wmaGroup.getByRole('button', { name: fill(texts['play.label'], { file: 'Zweite Melodie.wma' }) }).first().click();
        await expectText(page, '#dups-list .player-note:not([hidden])', fill(texts['play.unsupported'], { format: 'WMA' }));
        assert.equal(await page.locator('audio').count(), 1, 'asking for an unplayable file stops nothing');

        // A proposal's file: playing it stops the group member.
        await page.click('.nav-item[data-view="proposals"]');
        const proposal = page.locator('#proposals-body tr').filter({ hasText: 'Erste Melodie.mp3' }).first();
        await proposal.getByRole('button', { name: fill(texts['play.label'], { file: 'Erste Melodie.mp3' }) }).click();
        await page.waitForFunction(() => document.querySelectorAll('audio').length === 1
          && document.querySelector('#proposals-body audio') !== null);
        await playing(page, 0);
        await screenshot(page, `proposals-play-${lang}-1240`);

        await page.setViewportSize(SIZES[1]);
        await page.click('.nav-item[data-view="duplicates"]');
        await mp3Group.waitFor({ state: 'visible' });
        await screenshot(page, `group-play-${lang}-900`);
      });
    });

    test(`the problem files are listed with their causes (${lang})`, async () => {
      for (const viewport of SIZES) {
        await withPageIn(lang, viewport, async (page) => {
          // The overview's count of unreadable files opens the list.
          await expectText(page, '[data-count="errors"]', '1');
          await page.click('a[data-count="errors"]');
          await expectText(page, '#problems-title', texts['problems.title']);
          const unreadable = page.locator('#problems-body tr');
          await unreadable.first().waitFor({ state: 'visible' });
          assert.equal(await unreadable.count(), 1);
          await expectText(page, '#problems-body tr .file-name', 'Kaputt.mp3');
          await expectText(page, '#problems-body tr .cause-text', texts['problems.cause.unsupported']);
          await expectText(page, '#problems-summary', fill(texts['problems.summary.unreadable'], { n: 1 }));
          const reveal = unreadable.getByRole('button', { name: fill(texts['dups.reveal_label'], { file: 'Kaputt.mp3' }) });
          assert.equal((await reveal.textContent()).trim(), texts['dups.reveal']);
          await reveal.click();
          await page.waitForFunction(() => !document.querySelector('#problems-body button').disabled);
          assert.ok(await page.locator('#problems-message').isHidden(), 'reveal reports no failure');
          await unreadable.locator('summary').click();
          await expectText(page, '#problems-body code', /^Kein unterstütztes Audioformat: .*Kaputt\.mp3$/);
          await screenshot(page, `problems-unreadable-${lang}-${viewport.width}`);

          await page.getByText(texts['problems.kind.unfingerprinted'], { exact: true }).click();
          await expectText(page, '#problems-body tr .file-name', 'Kurz.wav');
          await expectText(page, '#problems-body tr .cause-text', texts['problems.cause.too_short']);
          await expectText(page, '#problems-summary', fill(texts['problems.summary.unfingerprinted'], { n: 1 }));
          assert.equal(await page.locator('#problems-body tr').getByRole('button', { name: fill(texts['dups.reveal_label'], { file: 'Kurz.wav' }) }).count(), 1);
          const overflow = await page.evaluate(() => document.getElementById('content').scrollWidth
            - document.getElementById('content').clientWidth);
          assert.equal(overflow, 0, 'no sideways scrolling');
          await screenshot(page, `problems-unfingerprinted-${lang}-${viewport.width}`);
        });
      }
    });
  }
});
