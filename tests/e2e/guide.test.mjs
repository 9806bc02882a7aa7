// What a first-time user meets: the first-steps guide, a failed run told in plain words with what to
// do next, and the speech model's download in bytes. Real program, real chromium; the web services and
// the model's home are a small local server. Needs TONWART_BIN (the built program).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  BIN, TOKEN, de, it, freePort, startProgram, stopAll, launchBrowser, withPage as withBrowserPage, expectText,
  screenshot,
} from './support.mjs';

let browser;
const withPage = (body, options) => withBrowserPage(browser, body, options);
const LANGS = [['de', de], ['it', it]];
const SIZES = [{ width: 1240, height: 860 }, { width: 900, height: 600 }];

async function api(address, method, apiPath, body) {
  const response = await fetch(new URL(apiPath, address), {
    method,
    headers: { 'x-token': TOKEN, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${method} ${apiPath}`);
  return response.json();
}

// Nothing may scroll sideways.
async function assertNoSidewaysScroll(page, where) {
  const overflow = await page.evaluate(() => {
    const wide = [document.documentElement, document.getElementById('content')];
    return wide.map((el) => el.scrollWidth - el.clientWidth);
  });
  assert.deepEqual(overflow.map((n) => n > 0), [false, false], `${where}: sideways overflow ${overflow}`);
}

// ---- the local stand-ins for the web services and the model's home -----------------------------

// MusicBrainz and AcoustID know nothing; the model file arrives slowly and the connection then breaks
// off, as a download does when the network goes away.
function startServices() {
  const MODEL_BYTES = 4_000_000;
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/models/')) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(MODEL_BYTES) });
      let sent = 0;
      const timer = setInterval(() => {
        if (sent >= MODEL_BYTES / 2) {
          clearInterval(timer);
          setTimeout(() => req.socket.destroy(), 4000);
          return;
        }
        res.write(Buffer.alloc(100_000));
        sent += 100_000;
      }, 100);
      req.on('close', () => clearInterval(timer));
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(req.url.includes('/ws/2/') ? '{"recordings":[],"count":0}' : '{"status":"ok","results":[]}');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('first steps and failed runs', () => {
  before(async () => {
    assert.ok(BIN, 'TONWART_BIN names the built program');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    stopAll();
  });

  test('the first-steps guide shows by itself once, in either language, and the settings bring it back', async () => {
    for (const [lang, texts] of LANGS) {
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-guide-'));
      const program = startProgram(home, await freePort());
      const address = await program.ready;
      await api(address, 'POST', '/api/settings', { ui_lang: lang });
      for (const viewport of SIZES) {
        await withPage(async (page) => {
          await page.goto(address);
          await expectText(page, '#guide-title', texts['guide.title']);
          await expectText(page, '#guide .guide-steps li:nth-child(2) span', texts['guide.speech_text']);
          assert.match(texts['guide.speech_text'], /265 MB/);
          await assertNoSidewaysScroll(page, `guide ${lang} ${viewport.width}`);
          await screenshot(page, `guide-${lang}-${viewport.width}x${viewport.height}`);

          // Once seen, a new visit goes straight to work.
          await page.reload();
          await expectText(page, '#job-state', texts['state.idle']);
          assert.ok(await page.isHidden('#guide'), 'the guide stays away on the next visit');

          await page.click('.nav-item[data-view="settings"]');
          await page.click('#guide-open');
          await expectText(page, '#guide-title', texts['guide.title']);
          await page.click('#guide-close');
          assert.ok(await page.isHidden('#guide'));
        }, { viewport });
      }
      program.child.kill('SIGTERM');
      await program.exited;
    }
  });

  test('no guide once a library folder is known', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-guide-'));
    const library = path.join(home, 'Musik');
    fs.mkdirSync(library);
    const program = startProgram(home, await freePort());
    const address = await program.ready;
    await api(address, 'POST', '/api/scan', { root: library });
    for (let i = 0; i < 100 && (await api(address, 'GET', '/api/status')).job.running; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await withPage(async (page) => {
      await page.goto(address);
      await expectText(page, '#job-last-run', /·/);
      assert.ok(await page.isHidden('#guide'));
    });
    program.child.kill('SIGTERM');
    await program.exited;
  });

  test('a failed run is told in plain words with what to do next', async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-guide-'));
    const program = startProgram(home, await freePort());
    const address = await program.ready;
    const cases = [
      ['network', 'network: https://musicbrainz.example/ws/2/recording: Could not resolve host', false],
      ['acoustid_key', 'https://api.acoustid.example/v2/lookup: HTTP-Fehler 400', true],
      ['speech_model', 'Modell-Download fehlgeschlagen: https://models.example/x.bin (Timeout was reached)', true],
      ['other', 'Datenbank gesperrt', false],
    ];
    for (const [lang, texts] of LANGS) {
      await api(address, 'POST', '/api/settings', { ui_lang: lang });
      for (const [kind, error, toSettings] of cases) {
        for (const viewport of kind === 'network' ? SIZES : [SIZES[0]]) {
          await withPage(async (page) => {
            await page.route('**/api/status', async (route) => {
              const response = await route.fetch();
              const status = await response.json();
              status.job = { ...status.job, running: false, phase: 'error', error, error_kind: kind,
                finished_at: 1_700_000_000.5 };
              await route.fulfill({ response, json: status });
            });
            await page.goto(address);
            await expectText(page, '#job-error', texts[`job.error_${kind === 'other' ? 'unknown' : kind}`]);
            await expectText(page, '#job-error-next', texts[`job.next_${kind}`]);
            const body = await page.textContent('body');
            assert.ok(!body.includes('example') && !body.includes('HTTP') && !body.includes('Timeout'),
              `${kind}: nothing of the program's own message on the page`);
            assert.equal(await page.isVisible('#job-error-settings'), toSettings, `${kind}: way to the settings`);
            if (toSettings) {
              await page.click('#job-error-settings');
              await expectText(page, '#settings-title', texts['settings.title']);
            }
            if (kind === 'network' || kind === 'speech_model') {
              await page.click('.nav-item[data-view="overview"]');
              await assertNoSidewaysScroll(page, `error ${lang} ${viewport.width}`);
              await page.locator('#job').scrollIntoViewIfNeeded();
              await screenshot(page, `error-${kind}-${lang}-${viewport.width}x${viewport.height}`);
            }
          }, { viewport });
        }
      }
    }
    program.child.kill('SIGTERM');
    await program.exited;
  });

  test('a real run shows the model download in bytes, then the plain advice when it breaks off, and keeps its end across a restart', async () => {
    const services = await startServices();
    const base = `http://127.0.0.1:${services.address().port}`;
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tonwart-guide-'));
    const library = path.join(home, 'Musik');
    fs.mkdirSync(library);
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4',
      '-metadata', 'artist=Niemand', '-metadata', 'title=Ton', path.join(library, 'ton.mp3')]);
    const env = {
      TONWART_MB_URL: `${base}/ws/2`,
      TONWART_ACOUSTID_URL: `${base}/v2/lookup`,
      TONWART_MODEL_URL: `${base}/models`,
    };
    const port = await freePort();
    let program = startProgram(home, port, env);
    const address = await program.ready;
    try {
      await withPage(async (page) => {
        await page.goto(address);
        await page.fill('#folder-input', library);
        await page.click('#scan-button');
        // "… 1,2 MB von 4 MB" while the bytes come in.
        await expectText(page, '#progress-count', new RegExp(`^${de['job.download'].split(':')[0]}: .*MB .* 4\\sMB$`));
        await page.locator('#job').scrollIntoViewIfNeeded();
        await screenshot(page, 'download-de-1240x860');
        await expectText(page, '#job-state', de['end.error']);
        await expectText(page, '#job-error', de['job.error_speech_model']);
        await expectText(page, '#job-error-next', de['job.next_speech_model']);
      }, { viewport: SIZES[0] });

      // After a restart the last run is still there, with its end.
      program.child.kill('SIGTERM');
      await program.exited;
      program = startProgram(home, port, env);
      await program.ready;
      const status = await api(address, 'GET', '/api/status');
      assert.equal(status.job.finished_at, null);
      assert.equal(status.last_run.phase, 'error');
      assert.equal(status.last_run.error_kind, 'speech_model');
      await withPage(async (page) => {
        await page.goto(address);
        await expectText(page, '#job-last-run', new RegExp(`· ${de['end.error']}$`));
      });
    } finally {
      services.close();
      program.child.kill('SIGTERM');
    }
  });
});
