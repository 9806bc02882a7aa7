// The views: one at a time, switched by the sidebar, the address keeping the choice (#name); a view
// whose data changed loads again when it is shown.
//
// What every view is, stated once: an object with
//   load()           fetches what it shows and draws it (when shown after its data changed)
//   render()         draws what it holds again
//   renderTexts()    draws again in the current language (and once the library folder is known)
//   renderButtons()  enables or disables its buttons for the job's state
// A view made without one of them gets one that does nothing (asView), so callers never probe.

import { page, $ } from './ui.js';
import { createGroupsView } from './duplicates.js';
import { createProposalsView } from './proposals.js';
import { createSettingsView } from './settings.js';
import { createProblemsView } from './problems.js';
import { createHistoryView } from './history.js';
import { createOutsideNotice } from './outside.js';

const NOTHING = () => {};

function asView(made) {
  return { load: NOTHING, render: NOTHING, renderTexts: NOTHING, renderButtons: NOTHING, ...made };
}

const VIEW_NAMES = ['overview', 'duplicates', 'versions', 'proposals', 'history', 'settings', 'problems'];
export const views = {};
const nav = { current: 'overview', stale: new Set(), dataKey: null };

// What the review lists show changes only with these; a change reloads the shown list.
function dataKey(status) {
  const job = status.job ?? {};
  return JSON.stringify([job.running, job.finished_at, status.dup_files, status.dup_groups, status.moved,
    status.applied, status.proposals, status.stats?.files]);
}

export function noticeDataChange(status) {
  const key = dataKey(status);
  if (key === nav.dataKey) return;
  const first = nav.dataKey === null;
  nav.dataKey = key;
  if (first) {
    // Lists drawn before the first status show whole paths; now the library folder is known.
    for (const view of Object.values(views)) view.renderTexts();
    views.outside.load();
    return;
  }
  for (const name of ['duplicates', 'versions', 'proposals', 'problems', 'history']) nav.stale.add(name);
  refreshView(nav.current);
  // Which files lie outside the folder changes with a run's end or an action, never during a run.
  if (!status.job?.running) views.outside.load();
}

function refreshView(name) {
  if (!nav.stale.has(name)) return;
  nav.stale.delete(name);
  views[name]?.load();
}

export function showView(name, { focus = false } = {}) {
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

// `pollNow()` asks for a fresh status after an action.
export function setupViews(pollNow) {
  const made = {
    duplicates: createGroupsView('dups', {
      list: 'dups-list', empty: 'dups-empty', summary: 'dups-summary', message: 'dups-message', pager: 'dups-pager',
    }),
    versions: createGroupsView('similar', {
      list: 'versions-list', empty: 'versions-empty', summary: 'versions-summary', message: 'versions-message',
      pager: 'versions-pager',
    }),
    proposals: createProposalsView(),
    settings: createSettingsView(),
    problems: createProblemsView(),
    history: createHistoryView(),
    outside: createOutsideNotice(), // part of the overview, not a view of its own
  };
  for (const [name, view] of Object.entries(made)) views[name] = asView(view);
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
    for (const view of Object.values(views)) view.renderButtons();
    pollNow();
  };
}
