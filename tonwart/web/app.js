// The Tonwart page: start-up, status, folder choice and scan, language, quitting.
// Each part below owns its own elements; they share only `page` and the helpers at the top.
// Texts always go through t() and textContent: paths and error details come from outside.

import { createApi, ApiError, OfflineError, isAccessRefusal } from './api.js';
import {
  t,
  translate,
  useLanguage,
  currentLanguage,
  isLanguage,
  DEFAULT_LANGUAGE,
  formatNumber,
  formatDateTime,
  formatTimeLeft,
} from './i18n.js';

const POLL_RUNNING_MS = 1000;
const POLL_IDLE_MS = 2500;
const LANGUAGE_STORE_KEY = 'tonwart.ui_lang';

const $ = (id) => document.getElementById(id);

// Writes only changes, so polling does not make screen readers repeat the status.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

const page = {
  api: null,
  // 'starting' | 'ready' | 'gate' (not opened from the program) | 'ended' (quit from here)
  mode: 'starting',
  status: null, // the last answer of /api/status
};

// ---- messages --------------------------------------------------------------------------------
// A message element remembers how its text is made, so a language switch can redo it.

const messages = new Map();

function showMessage(el, render) {
  messages.set(el, render);
  setText(el, render());
  el.hidden = false;
}

function clearMessage(el) {
  messages.delete(el);
  el.textContent = '';
  el.hidden = true;
}

function redoMessages() {
  for (const [el, render] of messages) el.textContent = render();
}

// Words for a failed request. `unavailable` names the text for an endpoint this build lacks.
const REFUSALS = {
  folder_missing: () => t('error.folder_missing'),
  busy: () => t('error.busy'),
};

function describeFailure(err, unavailable) {
  if (err instanceof OfflineError) return () => t('error.offline');
  if (err instanceof ApiError) {
    if (Object.hasOwn(REFUSALS, err.detail)) return REFUSALS[err.detail];
    if (err.status === 404) return unavailable ?? (() => t('error.not_available'));
    const detail = err.detail || String(err.status);
    return () => t('error.generic', { detail });
  }
  console.error(err);
  return () => t('error.generic', { detail: String(err?.message ?? err) });
}

// Handles what every action's failure has in common; returns false when the page is gone.
function reportFailure(err, el, unavailable) {
  if (isAccessRefusal(err)) {
    showGate();
    return false;
  }
  if (err instanceof OfflineError) setOnline(false);
  showMessage(el, describeFailure(err, unavailable));
  return true;
}

// ---- full-page states ------------------------------------------------------------------------

function showFullPage(id) {
  stopPolling();
  $('app').hidden = true;
  $('offline-banner').hidden = true;
  const dialog = $('quit-dialog');
  if (dialog.open) dialog.close();
  const el = $(id);
  translate(el);
  el.hidden = false;
}

function showGate() {
  page.mode = 'gate';
  showFullPage('gate');
}

function showEnded() {
  page.mode = 'ended';
  showFullPage('ended');
}

// ---- connection ------------------------------------------------------------------------------

function setOnline(online) {
  const banner = $('offline-banner');
  if (online) {
    banner.hidden = true;
  } else if (banner.hidden) {
    translate(banner);
    banner.hidden = false;
  }
}

// ---- status ----------------------------------------------------------------------------------

const PHASES = ['scan', 'fingerprint', 'duplicates', 'lookup', 'language', 'proposals'];

function phaseText(phase) {
  switch (phase) {
    case 'scan': return t('phase.scan');
    case 'fingerprint': return t('phase.fingerprint');
    case 'duplicates': return t('phase.duplicates');
    case 'lookup': return t('phase.lookup');
    case 'language': return t('phase.language');
    case 'proposals': return t('phase.proposals');
    default: return t('state.running');
  }
}

// The job in one word or phrase, and a tone for its mark: idle, running, done, stopped, error.
function jobState(job) {
  if (job.running) return { tone: 'running', text: phaseText(job.phase) };
  switch (job.phase) {
    case 'done': return { tone: 'done', text: t('end.done') };
    case 'stopped': return { tone: 'stopped', text: t('end.stopped') };
    case 'error': return { tone: 'error', text: t('end.error') };
    default: return { tone: 'idle', text: t('state.idle') };
  }
}

function renderJob(status) {
  const job = status.job ?? {};
  const state = jobState(job);
  const mark = $('job-state');
  setText(mark, state.text);
  mark.dataset.state = state.tone;

  const running = Boolean(job.running);
  $('job-progress').hidden = !running;
  $('job-actions').hidden = !running;
  $('scan-button').disabled = running;
  if (running) {
    const done = Number(job.done) || 0;
    const total = Number(job.total) || 0;
    const bar = $('progress-bar');
    if (total > 0) {
      bar.max = total;
      bar.value = Math.min(done, total);
      setText($('progress-count'), t('job.count', { done: formatNumber(done), total: formatNumber(total) }));
    } else {
      bar.removeAttribute('value'); // indeterminate until the amount of work is known
      setText($('progress-count'), '');
    }
    const step = PHASES.indexOf(job.phase);
    setText($('progress-step'), step >= 0 ? t('job.step', { n: step + 1, total: PHASES.length }) : '');
    setText($('progress-eta'), formatTimeLeft(job.eta_s));
  } else {
    clearMessage($('stop-error'));
  }

  const error = $('job-error');
  if (job.error) {
    const detail = String(job.error);
    showMessage(error, () => t('job.error', { detail }));
  } else {
    clearMessage(error);
  }

  setText($('job-last-run'), job.finished_at ? formatDateTime(job.finished_at) : t('job.never'));
}

function renderLibrary(status) {
  const root = status.root ?? status.job?.root ?? null;
  const el = $('library-root');
  setText(el, root ?? t('library.none'));
  el.classList.toggle('empty', !root);
  const input = $('folder-input');
  if (root && !input.value && !input.dataset.touched) input.value = root;
}

function renderCounts(status) {
  const stats = status.stats ?? {};
  const proposals = status.proposals ?? {};
  const counts = {
    files: stats.files,
    errors: stats.errors,
    fingerprinted: stats.fingerprinted,
    looked_up: stats.looked_up,
    matched: stats.matched,
    dup_files: status.dup_files,
    dup_groups: status.dup_groups,
    green: proposals.green,
    yellow: proposals.yellow,
    red: proposals.red,
    moved: status.moved,
    applied: status.applied,
  };
  for (const el of document.querySelectorAll('[data-count]')) {
    setText(el, formatNumber(counts[el.dataset.count] ?? 0));
  }
}

function renderStatus() {
  const status = page.status;
  if (!status) return;
  renderJob(status);
  renderLibrary(status);
  renderCounts(status);
}

// Polling: about once a second while a job runs, every few seconds otherwise. One request at a
// time; pollNow() asks for a fresh answer right away (after starting or stopping something).
const poller = { timer: 0, busy: false, again: false };

async function poll() {
  if (page.mode !== 'ready') return;
  if (poller.busy) {
    poller.again = true;
    return;
  }
  poller.busy = true;
  let delay = POLL_IDLE_MS;
  try {
    page.status = await page.api.get('/api/status');
    setOnline(true);
    renderStatus();
    if (page.status?.job?.running) delay = POLL_RUNNING_MS;
  } catch (err) {
    if (isAccessRefusal(err)) return showGate();
    if (err instanceof OfflineError) setOnline(false);
    else console.warn('status', err);
  } finally {
    poller.busy = false;
  }
  if (page.mode !== 'ready') return;
  clearTimeout(poller.timer);
  poller.timer = setTimeout(poll, poller.again ? 0 : delay);
  poller.again = false;
}

function pollNow() {
  clearTimeout(poller.timer);
  poll();
}

function stopPolling() {
  clearTimeout(poller.timer);
}

// ---- folder choice and scan ------------------------------------------------------------------

// In the native window the host offers its own chooser; in a browser the program opens one.
async function chooseFolder() {
  const host = window.tonwart;
  if (host && typeof host.pick_folder === 'function') return host.pick_folder();
  const answer = await page.api.post('/api/pick-folder');
  return answer?.path ?? null;
}

function setupLibrary() {
  const input = $('folder-input');
  const error = $('scan-error');
  input.addEventListener('input', () => {
    input.dataset.touched = '1';
    clearMessage(error);
  });

  $('pick-button').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    clearMessage(error);
    try {
      const path = await chooseFolder();
      if (typeof path === 'string' && path) {
        input.value = path;
        input.dataset.touched = '1';
      }
    } catch (err) {
      reportFailure(err, error);
    } finally {
      button.disabled = false;
    }
  });

  $('scan-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const root = input.value.trim();
    if (!root) {
      showMessage(error, () => t('error.no_folder'));
      input.focus();
      return;
    }
    const button = $('scan-button');
    button.disabled = true;
    clearMessage(error);
    try {
      await page.api.post('/api/scan', { root });
    } catch (err) {
      if (!reportFailure(err, error, () => t('scan.unavailable'))) return;
    } finally {
      button.disabled = Boolean(page.status?.job?.running);
    }
    pollNow();
  });
}

function setupStop() {
  $('stop-button').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    const error = $('stop-error');
    button.disabled = true;
    clearMessage(error);
    try {
      await page.api.post('/api/stop');
    } catch (err) {
      if (!reportFailure(err, error, () => t('stop.unavailable'))) return;
    } finally {
      button.disabled = false;
    }
    pollNow();
  });
}

// ---- language --------------------------------------------------------------------------------

function storedLanguage() {
  try {
    return localStorage.getItem(LANGUAGE_STORE_KEY);
  } catch {
    return null; // storage may be switched off; the program's settings still count
  }
}

function storeLanguage(code) {
  try {
    localStorage.setItem(LANGUAGE_STORE_KEY, code);
  } catch {
    // see storedLanguage
  }
}

// The program's setting wins; until the program keeps settings, the browser's memory does.
async function initialLanguage() {
  try {
    const settings = await page.api.get('/api/settings');
    if (isLanguage(settings?.ui_lang)) return settings.ui_lang;
  } catch (err) {
    if (!(err instanceof ApiError) || isAccessRefusal(err)) throw err;
  }
  const stored = storedLanguage();
  return isLanguage(stored) ? stored : DEFAULT_LANGUAGE;
}

async function loadLanguage(code) {
  const dict = await page.api.get(`/api/i18n/${code}`);
  useLanguage(code, dict);
}

function showLanguage() {
  document.title = t('app.title');
  translate(document);
  redoMessages();
  renderStatus();
  for (const radio of document.querySelectorAll('input[name="lang"]')) {
    radio.checked = radio.value === currentLanguage();
  }
}

async function switchLanguage(code) {
  try {
    await loadLanguage(code);
  } catch (err) {
    if (isAccessRefusal(err)) return showGate();
    if (err instanceof OfflineError) setOnline(false);
    showLanguage(); // puts the switch back
    return;
  }
  storeLanguage(code);
  showLanguage();
  try {
    await page.api.post('/api/settings', { ui_lang: code });
  } catch (err) {
    if (isAccessRefusal(err)) return showGate();
    // A build without settings answers 404; the browser's memory is enough then.
  }
}

function setupLanguage() {
  for (const radio of document.querySelectorAll('input[name="lang"]')) {
    radio.addEventListener('change', () => {
      if (radio.checked && radio.value !== currentLanguage()) switchLanguage(radio.value);
    });
  }
}

// ---- quitting --------------------------------------------------------------------------------

function setupQuit() {
  const dialog = $('quit-dialog');
  const confirm = $('quit-confirm');
  const error = $('quit-error');

  $('quit-button').addEventListener('click', () => {
    clearMessage(error);
    confirm.disabled = false;
    dialog.showModal();
  });
  $('quit-cancel').addEventListener('click', () => dialog.close());

  confirm.addEventListener('click', async () => {
    confirm.disabled = true;
    clearMessage(error);
    try {
      await page.api.post('/api/quit');
    } catch (err) {
      // The program may go away before its answer arrives; that is the wanted outcome.
      if (!(err instanceof OfflineError)) {
        confirm.disabled = false;
        reportFailure(err, error);
        return;
      }
    }
    showEnded();
  });
}

// ---- start-up --------------------------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function start() {
  const token = new URLSearchParams(location.search).get('t');
  if (!token) return showGate();
  page.api = createApi(token);

  // Wait for the program if it does not answer yet; stop at once if it refuses the page.
  for (;;) {
    try {
      const code = await initialLanguage();
      try {
        await loadLanguage(code);
      } catch (err) {
        // A language the program does not offer (any more): German always exists.
        if (code === DEFAULT_LANGUAGE || !(err instanceof ApiError) || isAccessRefusal(err)) throw err;
        await loadLanguage(DEFAULT_LANGUAGE);
      }
      break;
    } catch (err) {
      if (isAccessRefusal(err)) return showGate();
      if (err instanceof OfflineError) setOnline(false);
      else console.warn('start', err);
      await sleep(POLL_IDLE_MS);
    }
  }
  setOnline(true);

  setupLanguage();
  setupLibrary();
  setupStop();
  setupQuit();
  showLanguage();
  $('app').hidden = false;
  page.mode = 'ready';
  poll();
}

start();
