// The Tonwart page: start-up, the page's full-page states and its connection, and the status polling
// that drives the rest. The parts: the run's card (status-card.js), its controls (run-controls.js),
// the views (navigation.js, with the review views in duplicates.js, proposals.js, settings.js …), the
// first steps (guide.js), the language (language-switch.js) and quitting (quit.js); what the parts
// share is in ui.js. Texts always go through t() and textContent.

import { createApi, ApiError, OfflineError, isAccessRefusal } from './api.js';
import { t, translate, DEFAULT_LANGUAGE } from './i18n.js';
import { page, $, setText } from './ui.js';
import { renderRunStatus } from './status-card.js';
import { maybeShowGuide, setupGuide } from './guide.js';
import { views, showView, setupViews, noticeDataChange } from './navigation.js';
import { setupRunControls } from './run-controls.js';
import { initialLanguage, loadLanguage, showLanguage, setupLanguage } from './language-switch.js';
import { setupQuit } from './quit.js';

const POLL_RUNNING_MS = 1000;
const POLL_IDLE_MS = 2500;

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

function renderStatus() {
  const status = page.status;
  if (!status) return;
  renderRunStatus(status);
  for (const view of Object.values(views)) view.renderButtons();
  noticeDataChange(status);
  maybeShowGuide(status);
}

// Every text the parts drew, in the current language.
function renderTexts() {
  renderStatus();
  for (const view of Object.values(views)) view.renderTexts();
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

  setupLanguage({ renderTexts, refused: showGate, offline: () => setOnline(false) });
  setupRunControls(pollNow);
  setupQuit(showEnded);
  setupGuide(showView);
  setupViews(pollNow);
  showLanguage(renderTexts);
  $('app').hidden = false;
  page.mode = 'ready';
  showView(location.hash.slice(1));
  poll();
}

start();
