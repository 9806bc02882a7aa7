// A small WebDriver client for the window tests: it starts WebKitWebDriver, which starts the program
// with the arguments the session names (--automation, which lets the driver in) and drives the
// program's own window (WebKitGTK) through the W3C WebDriver protocol. Only what the tests use is
// here; every command goes over plain HTTP on 127.0.0.1.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

export const DRIVER = '/usr/bin/WebKitWebDriver';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const POLL_MS = 100;

// A failed command, with WebDriver's error name and message.
export class WebDriverError extends Error {
  constructor(method, route, value) {
    super(`${method} ${route}: ${value?.error ?? 'error'}: ${value?.message ?? JSON.stringify(value)}`);
    this.error = value?.error;
  }
}

async function request(base, method, route, body) {
  const response = await fetch(base + route, {
    method,
    headers: { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({ value: { error: `HTTP ${response.status}` } }));
  if (!response.ok) throw new WebDriverError(method, route, answer.value);
  return answer.value;
}

// Starts the driver on `port` with `env` (which the program it launches inherits), then a session
// whose browser is `binary`. Resolves with the session; `output()` holds what driver and program printed.
export async function startSession({ port, binary, env, timeoutMs = 30_000 }) {
  const driver = spawn(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  for (const stream of [driver.stdout, driver.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => (output += chunk));
  }
  const exited = new Promise((resolve) => driver.once('exit', (code, signal) => resolve({ code, signal })));
  const base = `http://127.0.0.1:${port}`;
  const until = Date.now() + timeoutMs;
  for (;;) {
    const ready = await request(base, 'GET', '/status').then((s) => s.ready, () => false);
    if (ready) break;
    if (driver.exitCode !== null || Date.now() > until) {
      driver.kill('SIGKILL');
      throw new Error(`WebKitWebDriver did not start:\n${output}`);
    }
    await sleep(POLL_MS);
  }
  let created;
  try {
    created = await request(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
    });
  } catch (err) {
    driver.kill('SIGKILL');
    throw new Error(`${err.message}\n--- driver and program output ---\n${output}`, { cause: err });
  }
  return new Session(base, created.sessionId, created.capabilities, driver, exited, () => output);
}

export class Session {
  constructor(base, id, capabilities, driver, exited, output) {
    Object.assign(this, { base, id, capabilities, driver, exited, output });
  }

  cmd(method, route, body) {
    return request(this.base, method, `/session/${this.id}${route}`, body);
  }

  url() { return this.cmd('GET', '/url'); }
  title() { return this.cmd('GET', '/title'); }

  // Runs `fn` (a function, sent as its source) in the page with `args`; resolves with its result.
  run(fn, ...args) {
    return this.cmd('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args });
  }

  async find(css) {
    return (await this.cmd('POST', '/element', { using: 'css selector', value: css }))[ELEMENT];
  }

  async findAll(css) {
    return (await this.cmd('POST', '/elements', { using: 'css selector', value: css })).map((e) => e[ELEMENT]);
  }

  // A click as a person makes it: the driver scrolls the element into view and fails when something
  // else (a dialog, say) covers it.
  async click(css) {
    const id = await this.waitFor(async () => {
      const found = await this.findAll(css);
      if (found.length === 0) return null;
      const shown = await this.cmd('GET', `/element/${found[0]}/displayed`).catch(() => false);
      return shown ? found[0] : null;
    }, `${css} to show`);
    await this.cmd('POST', `/element/${id}/click`, {});
  }

  // Replaces a field's text with keys as a person presses them (End, a Backspace per character, the
  // new text), so the page sees its input events; WebDriver's own clear sends none.
  async type(css, text) {
    const id = await this.find(css);
    const old = String(await this.cmd('GET', `/element/${id}/property/value`) ?? '');
    await this.cmd('POST', `/element/${id}/value`, { text: `\uE010${'\uE003'.repeat(old.length)}${text}` });
  }

  async windowRect(width, height) {
    await this.cmd('POST', '/window/rect', { width, height });
    return this.cmd('GET', '/window/rect');
  }

  // Resolves once the page has drawn two more frames (after a resize, say, before a screenshot).
  frames() {
    return this.cmd('POST', '/execute/async', {
      script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
      args: [],
    });
  }

  async screenshot(file) {
    fs.writeFileSync(file, Buffer.from(await this.cmd('GET', '/screenshot'), 'base64'));
  }

  // Polls `check` (an async function) until it returns something truthy; fails after `timeoutMs`
  // saying what it waited for (`what`, a text or a function that gives one).
  async waitFor(check, what, timeoutMs = 15_000) {
    const until = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        const value = await check();
        if (value) return value;
        last = value;
      } catch (err) {
        last = err.message;
      }
      if (Date.now() > until) {
        assert.fail(`waited ${timeoutMs / 1000} s for ${typeof what === 'function' ? what() : what} (last: ${JSON.stringify(last)})`);
      }
      await sleep(POLL_MS);
    }
  }

  // Ends the session; the driver closes the window, which ends the program. Then the driver goes.
  async end() {
    await this.cmd('DELETE', '').catch(() => {});
    this.driver.kill('SIGTERM');
    await this.exited;
  }
}
