// The run's card and the figures around it: the job's state and progress, a failure in plain words,
// the last run, the library folder, the counts of the overview and of the sidebar. Each render takes
// the status answer as it is.

import { t, formatNumber, formatDateTime, formatTimeLeft, formatRunTimeLeft, formatBytes } from './i18n.js';
import { $, setText, showMessage, clearMessage } from './ui.js';

// The steps of a run in their order, as the program sends them.
const phasesOf = (status) => (Array.isArray(status.phases) ? status.phases : []);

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
  const phases = phasesOf(status);
  const at = phases.indexOf(job.phase);
  if (at < 0 || job.eta_s === null || job.eta_s === undefined) return null;
  const stats = status.stats ?? {};
  const files = Number(stats.files) || 0;
  let seconds = Number(job.eta_s) || 0;
  for (const [phase, perFile] of Object.entries(SECONDS_PER_FILE)) {
    if (at >= phases.indexOf(phase)) continue;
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
  const phases = phasesOf(status);
  const step = phases.indexOf(job.phase);
  setText($('progress-step'), step >= 0 ? t('job.step', { n: step + 1, total: phases.length }) : '');
  setText($('progress-eta'), download ? '' : formatTimeLeft(job.eta_s));
  const whole = download ? null : runSecondsLeft(status);
  setText($('progress-run-eta'), whole === null ? '' : formatRunTimeLeft(whole));
}

// Messages about what happened before belong to that time: a new run clears them.
const runWatch = { running: null };
const EARLIER_MESSAGES = ['scan-error', 'stop-error', 'dups-message', 'versions-message', 'proposals-message',
  'settings-message', 'history-message', 'outside-message'];

export function clearEarlierMessages() {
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

// Everything the status answer changes on the card, in the overview and in the sidebar.
export function renderRunStatus(status) {
  noticeRunStart(status.job ?? {});
  renderJob(status);
  renderLibrary(status);
  renderCounts(status);
  renderNavCounts(status);
}
