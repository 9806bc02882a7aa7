// The Tonwart page: start-up, navigation between the views, status polling, folder choice and the
// run, language, quitting. The review views live in duplicates.js, proposals.js and settings.js;
// what the parts share is in ui.js. Texts always go through t() and textContent.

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
  formatRunTimeLeft,
  formatBytes,
} from './i18n.js';
import { page, $, setText, showMessage, clearMessage, redoMessages, reportFailure, chooseFolder } from './ui.js';
import { createGroupsView } from './duplicates.js';
import { createProposalsView } from './proposals.js';
import { createSettingsView } from './settings.js';
import { createProblemsView } from './problems.js';
import { createHistoryView } from './history.js';
import { createOutsideNotice } from './outside.js';
import { startRun } from './library-switch.js';

const POLL_RUNNING_MS = 1000;
const POLL_IDLE_MS = 2500;
const LANGUAGE_STORE_KEY = 'tonwart.ui_lang';
const GUIDE_STORE_KEY = 'tonwart.guide_seen';

// ---- full-page states ------------------------------------------------------------------------

function showFullPage(id) {
  stopPolling();
  $('app').hidden = true;
  $('offline-banner').hidden = true;
  $('database-banner').hidden = true;
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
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

// A library database that cannot be read makes every status answer fail: say so, and where the
// log is, instead of showing dashes.
function setDatabaseProblem(err) {
  const banner = $('database-banner');
  if (!err) {
    banner.hidden = true;
    return;
  }
  translate(banner);
  setText($('database-text'), t('database.text', { log: err.log ?? '' }));
  banner.hidden = false;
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

// A run's failure in plain words with what to do next. The program's own message (hosts, reasons)
// is for the log, not for the page. `settings` offers the way to the settings where the fix lies.
const ERROR_ADVICE = {
  network: { text: () => t('job.error_network'), next: () => t('job.next_network') },
  acoustid_key: { text: () => t('job.error_acoustid_key'), next: () => t('job.next_acoustid_key'), settings: true },
  speech_model: { text: () => t('job.error_speech_model'), next: () => t('job.next_speech_model'), settings: true },
  other: { text: () => t('job.error_unknown'), next: () => t('job.next_other') },
};

function errorKind(job) {
  if (Object.hasOwn(ERROR_ADVICE, job.error_kind ?? '')) return job.error_kind;
  return /^network:/.test(String(job.error ?? '')) ? 'network' : 'other';
}

function renderProblem(job) {
  const box = $('job-problem');
  const message = $('job-error');
  if (job.running || (job.phase !== 'error' && !job.error)) {
    clearMessage(message);
    box.hidden = true;
    return;
  }
  const advice = ERROR_ADVICE[errorKind(job)];
  showMessage(message, advice.text);
  setText($('job-error-next'), advice.next());
  $('job-error-settings').hidden = !advice.settings;
  box.hidden = false;
}

function endText(phase) {
  switch (phase) {
    case 'done': return t('end.done');
    case 'stopped': return t('end.stopped');
    case 'error': return t('end.error');
    default: return '';
  }
}

// The last run's end: this process's run, else the one kept from an earlier launch.
function lastRunText(status) {
  const job = status.job ?? {};
  const last = job.finished_at ? job : status.last_run;
  if (!last?.finished_at) return t('job.never');
  const time = formatDateTime(last.finished_at);
  const end = endText(last.phase);
  return end ? t('job.last_run_value', { time, end }) : time;
}

// A rough estimate for the whole run: the step's own, plus the files still waiting for the long
// steps after it (fingerprints, then the web services at about one request a second).
const SECONDS_PER_FILE = { fingerprint: 0.3, lookup: 1.5 };

function runSecondsLeft(status) {
  const job = status.job ?? {};
  const at = PHASES.indexOf(job.phase);
  if (at < 0 || job.eta_s === null || job.eta_s === undefined) return null;
  const stats = status.stats ?? {};
  const files = Number(stats.files) || 0;
  let seconds = Number(job.eta_s) || 0;
  for (const [phase, perFile] of Object.entries(SECONDS_PER_FILE)) {
    if (at >= PHASES.indexOf(phase)) continue;
    const handled = phase === 'lookup' ? stats.looked_up : stats.fingerprinted;
    seconds += perFile * Math.max(0, files - (Number(handled) || 0));
  }
  return Math.round(seconds);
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
    renderProgress(status);
  } else {
    clearMessage($('stop-error'));
  }
  renderProblem(job);

  // The brief form in the sidebar, seen from every view.
  const side = $('side-job-state');
  setText(side, state.text);
  side.dataset.state = state.tone;
  const sideBar = $('side-job-bar');
  sideBar.hidden = !running;
  if (running) {
    const total = Number(job.total) || 0;
    if (total > 0) {
      sideBar.max = total;
      sideBar.value = Math.min(Number(job.done) || 0, total);
    } else {
      sideBar.removeAttribute('value');
    }
  }

  setText($('job-last-run'), lastRunText(status));
}

// The bar and its words: items of the step, or the bytes of a speech model download.
function renderProgress(status) {
  const job = status.job ?? {};
  const download = job.download;
  const done = Number(download ? download.done : job.done) || 0;
  const total = Number(download ? download.total : job.total) || 0;
  const bar = $('progress-bar');
  if (total > 0) {
    bar.max = total;
    bar.value = Math.min(done, total);
  } else {
    bar.removeAttribute('value'); // indeterminate until the amount of work is known
  }
  let count = '';
  if (download) {
    count = total > 0
      ? t('job.download', { done: formatBytes(done), total: formatBytes(total) })
      : t('job.download_open', { done: formatBytes(done) });
  } else if (total > 0) {
    count = t('job.count', { done: formatNumber(done), total: formatNumber(total) });
  }
  setText($('progress-count'), count);
  const step = PHASES.indexOf(job.phase);
  setText($('progress-step'), step >= 0 ? t('job.step', { n: step + 1, total: PHASES.length }) : '');
  setText($('progress-eta'), download ? '' : formatTimeLeft(job.eta_s));
  const whole = download ? null : runSecondsLeft(status);
  setText($('progress-run-eta'), whole === null ? '' : formatRunTimeLeft(whole));
}

// Messages about what happened before belong to that time: a new run clears them.
const runWatch = { running: null };
const EARLIER_MESSAGES = ['scan-error', 'stop-error', 'dups-message', 'versions-message', 'proposals-message',
  'settings-message', 'history-message', 'outside-message'];

function clearEarlierMessages() {
  for (const id of EARLIER_MESSAGES) {
    const node = $(id);
    if (node) clearMessage(node);
  }
}

function noticeRunStart(job) {
  const running = Boolean(job.running);
  if (running && runWatch.running === false) clearEarlierMessages();
  runWatch.running = running;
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

function renderNavCounts(status) {
  const pending = Object.values(status.proposals ?? {}).reduce((sum, n) => sum + (Number(n) || 0), 0);
  const values = { duplicates: Number(status.dup_files) || 0, proposals: pending };
  for (const el of document.querySelectorAll('[data-nav-count]')) {
    const n = values[el.dataset.navCount];
    setText(el, n ? formatNumber(n) : '');
  }
}

function renderStatus() {
  const status = page.status;
  if (!status) return;
  noticeRunStart(status.job ?? {});
  renderJob(status);
  renderLibrary(status);
  renderCounts(status);
  renderNavCounts(status);
  for (const view of Object.values(views)) view.renderButtons?.();
  noticeDataChange(status);
  maybeShowGuide(status);
}

// ---- first steps -----------------------------------------------------------------------------
// On the first visit (nothing remembered in this browser, no library folder yet) a short guide to the
// settings that matter. It appears by itself once; the settings can bring it back.

const guide = { decided: false };

function guideSeen() {
  try {
    return localStorage.getItem(GUIDE_STORE_KEY) === '1';
  } catch {
    return false;
  }
}

function rememberGuide() {
  try {
    localStorage.setItem(GUIDE_STORE_KEY, '1');
  } catch {
    // storage switched off: the guide may come again, which does no harm
  }
}

function showGuide() {
  $('guide').hidden = false;
  rememberGuide();
}

function maybeShowGuide(status) {
  if (guide.decided) return;
  guide.decided = true;
  if (!guideSeen() && !status.root) showGuide();
}

function setupGuide() {
  $('guide-close').addEventListener('click', () => {
    $('guide').hidden = true;
    $('folder-input').focus();
  });
  $('guide-settings').addEventListener('click', () => {
    $('guide').hidden = true;
    showView('settings', { focus: true });
  });
  $('guide-open').addEventListener('click', () => {
    showGuide();
    showView('overview');
    $('guide-title').scrollIntoView({ block: 'nearest' });
  });
  $('job-error-settings').addEventListener('click', () => showView('settings', { focus: true }));
}

// ---- views -----------------------------------------------------------------------------------
// One view at a time; the sidebar switches between them and the address keeps the choice (#name).

const VIEW_NAMES = ['overview', 'duplicates', 'versions', 'proposals', 'history', 'settings', 'problems'];
const views = {};
const nav = { current: 'overview', stale: new Set(), dataKey: null };

// What the review lists show changes only with these; a change reloads the shown list.
function dataKey(status) {
  const job = status.job ?? {};
  return JSON.stringify([job.running, job.finished_at, status.dup_files, status.dup_groups, status.moved,
    status.applied, status.proposals, status.stats?.files]);
}

function noticeDataChange(status) {
  const key = dataKey(status);
  if (key === nav.dataKey) return;
  const first = nav.dataKey === null;
  nav.dataKey = key;
  if (first) {
    // Lists drawn before the first status show whole paths; now the library folder is known.
    for (const view of Object.values(views)) view.renderTexts?.();
    views.outside?.load();
    return;
  }
  for (const name of ['duplicates', 'versions', 'proposals', 'problems', 'history']) nav.stale.add(name);
  refreshView(nav.current);
  // Which files lie outside the folder changes with a run's end or an action, never during a run.
  if (!status.job?.running) views.outside?.load();
}

function refreshView(name) {
  if (!nav.stale.has(name)) return;
  nav.stale.delete(name);
  views[name]?.load?.();
}

function showView(name, { focus = false } = {}) {
  if (!VIEW_NAMES.includes(name)) name = 'overview';
  nav.current = name;
  for (const section of document.querySelectorAll('.view')) section.hidden = section.dataset.view !== name;
  for (const item of document.querySelectorAll('.nav-item')) {
    if (item.dataset.view === name) item.setAttribute('aria-current', 'page');
    else item.removeAttribute('aria-current');
  }
  const wanted = `#${name}`;
  if (location.hash !== wanted) history.replaceState(null, '', `${location.pathname}${location.search}${wanted}`);
  $('content').scrollTop = 0;
  refreshView(name);
  if (focus) document.querySelector(`.view[data-view="${name}"] .view-title`)?.focus();
}

function setupViews() {
  views.duplicates = createGroupsView('dups', {
    list: 'dups-list', empty: 'dups-empty', summary: 'dups-summary', message: 'dups-message', pager: 'dups-pager',
  });
  views.versions = createGroupsView('similar', {
    list: 'versions-list', empty: 'versions-empty', summary: 'versions-summary', message: 'versions-message',
    pager: 'versions-pager',
  });
  views.proposals = createProposalsView();
  views.settings = createSettingsView();
  views.problems = createProblemsView();
  views.history = createHistoryView();
  views.outside = createOutsideNotice(); // part of the overview, not a view of its own
  for (const name of ['duplicates', 'versions', 'proposals', 'settings', 'problems', 'history']) nav.stale.add(name);

  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => showView(item.dataset.view, { focus: true }));
  }
  // Arrow keys move along the sidebar as in a source list.
  document.querySelector('.sidebar').addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    const items = [...document.querySelectorAll('.nav-item')];
    const at = items.indexOf(document.activeElement);
    if (at < 0) return;
    event.preventDefault();
    const next = items[(at + (event.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length];
    next.focus();
  });
  window.addEventListener('hashchange', () => showView(location.hash.slice(1)));
  // After an action the counts and the other lists are out of date.
  page.afterAction = () => {
    for (const name of ['duplicates', 'versions', 'proposals', 'history']) if (name !== nav.current) nav.stale.add(name);
    for (const view of Object.values(views)) view.renderButtons?.();
    pollNow();
  };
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
    setDatabaseProblem(null);
    renderStatus();
    if (page.status?.job?.running) delay = POLL_RUNNING_MS;
  } catch (err) {
    if (isAccessRefusal(err)) return showGate();
    if (err instanceof OfflineError) setOnline(false);
    else if (err instanceof ApiError && err.database === 'unreadable') setDatabaseProblem(err);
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
      const { path, unavailable } = await chooseFolder();
      if (unavailable) {
        showMessage(error, () => t('library.no_chooser'));
        input.focus();
      } else if (typeof path === 'string' && path) {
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
      if (!(await startRun(root))) return;
      clearEarlierMessages();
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
  for (const view of Object.values(views)) view.renderTexts?.();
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

  const ask = () => {
    clearMessage(error);
    confirm.disabled = false;
    if (!dialog.open) dialog.showModal();
  };
  $('quit-button').addEventListener('click', ask);
  // The window's Ctrl+Q asks the same question; false tells it that the page cannot ask.
  window.tonwartRequestQuit = () => {
    if (page.mode !== 'ready') return false;
    ask();
    return true;
  };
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
  page.onAccessRefused = showGate;
  page.onOffline = () => setOnline(false);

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
  setupGuide();
  setupViews();
  showLanguage();
  $('app').hidden = false;
  page.mode = 'ready';
  showView(location.hash.slice(1));
  poll();
}

start();
