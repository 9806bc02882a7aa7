// What the parts of the page share: the page record, small DOM helpers, messages that follow a change
// of language, the words for a failed request, and the pager used by the long lists.
// Texts always go through t() and textContent: paths, tags and error details come from outside.

import { ApiError, OfflineError, isAccessRefusal } from './api.js';
import { t, formatNumber, currentLanguage } from './i18n.js';

export const page = {
  api: null,
  // 'starting' | 'ready' | 'gate' (not opened from the program) | 'ended' (quit from here)
  mode: 'starting',
  status: null, // the last answer of /api/status
  // Set by app.js: what to do when the program refuses the page or stops answering.
  onAccessRefused: () => {},
  onOffline: () => {},
};

export const $ = (id) => document.getElementById(id);

// Writes only changes, so polling does not make screen readers repeat the status.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// el('td', { className: 'path', text: path }, child, …): a small element builder.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// A file's path as shown: below the library folder it is given relative to it; the whole path is
// kept for the tooltip and for requests.
export function shownPath(path) {
  const root = String(page.status?.root ?? '').replace(/\/+$/, '');
  const text = String(path ?? '');
  return root && text.startsWith(`${root}/`) ? text.slice(root.length + 1) : text;
}

// The last part of a path: the file's name.
export const fileName = (path) => String(path ?? '').split('/').pop();

// ---- buttons that ask the program ----------------------------------------------------------

// A small button that runs `request` (disabled meanwhile) and reports a failure in `messageEl`.
export function requestButton({ text, label, className, request, messageEl }) {
  return el('button', {
    type: 'button',
    className: `button small ${className}`,
    text,
    'aria-label': label,
    title: label,
    onclick: async (event) => {
      const button = event.currentTarget;
      button.disabled = true;
      try {
        await request();
      } catch (err) {
        reportFailure(err, messageEl);
      } finally {
        button.disabled = false;
      }
    },
  });
}

// Asks the program to show the file in the system's file manager.
export function revealButton(path, messageEl) {
  return requestButton({
    text: t('dups.reveal'),
    label: t('dups.reveal_label', { file: fileName(path) }),
    className: 'quiet',
    request: () => page.api.post('/api/reveal', { path }),
    messageEl,
  });
}

// ---- messages --------------------------------------------------------------------------------
// A message element remembers how its text is made, so a language switch can redo it.

const messages = new Map();

export function showMessage(node, render, tone = 'error') {
  messages.set(node, render);
  setText(node, render());
  node.classList.toggle('error', tone === 'error');
  node.classList.toggle('success', tone === 'success');
  node.hidden = false;
}

export function clearMessage(node) {
  messages.delete(node);
  node.textContent = '';
  node.hidden = true;
}

export function redoMessages() {
  for (const [node, render] of messages) {
    if (node.isConnected) node.textContent = render();
    else messages.delete(node);
  }
}

// Words for a failed request. `unavailable` names the text for an endpoint this build lacks.
const REFUSALS = {
  folder_missing: () => t('error.folder_missing'),
  busy: () => t('error.busy'),
  dup_dir_not_folder: () => t('error.dup_dir_not_folder'),
};

export function describeFailure(err, unavailable) {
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
export function reportFailure(err, node, unavailable) {
  if (isAccessRefusal(err)) {
    page.onAccessRefused();
    return false;
  }
  if (err instanceof OfflineError) page.onOffline();
  showMessage(node, describeFailure(err, unavailable));
  return true;
}

// Runs an action from a button: the button is disabled meanwhile, the message cleared first and
// filled with the outcome. `action` returns a render function for a success message, { render, tone }
// for an outcome in another tone (an action that only partly succeeded), or nothing.
export async function runAction(button, messageEl, action) {
  const buttons = Array.isArray(button) ? button : [button];
  for (const b of buttons) b.disabled = true;
  clearMessage(messageEl);
  try {
    const outcome = await action();
    if (typeof outcome === 'function') showMessage(messageEl, outcome, 'success');
    else if (outcome?.render) showMessage(messageEl, outcome.render, outcome.tone);
    return true;
  } catch (err) {
    reportFailure(err, messageEl);
    return false;
  } finally {
    for (const b of buttons) b.disabled = false;
    page.afterAction?.();
  }
}

// A review action that changes files is refused while a run is under way; the page says so first.
export function jobRunning() {
  return Boolean(page.status?.job?.running);
}

// Opens one of the page's question dialogs (a <form method="dialog"> whose yes button has the value
// "confirm") and resolves true when the user says yes; Escape and the other button say no.
export function ask(dialog) {
  return new Promise((resolve) => {
    dialog.returnValue = '';
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
    dialog.showModal();
  });
}

// ---- pager -----------------------------------------------------------------------------------

// One pager below a list: "1–20 of 57" and buttons for the previous and the next page. `range`
// renders the position text; with `total` null (unknown) it gets `more` instead.
export function createPager(container, { onChange, range }) {
  const state = { offset: 0, limit: 20, total: 0, shown: 0, more: false };
  const prev = el('button', { type: 'button', className: 'button small', text: '' });
  const next = el('button', { type: 'button', className: 'button small', text: '' });
  const text = el('span', { className: 'pager-range numeric', 'aria-live': 'polite' });
  prev.addEventListener('click', () => {
    state.offset = Math.max(0, state.offset - state.limit);
    onChange();
  });
  next.addEventListener('click', () => {
    state.offset += state.limit;
    onChange();
  });
  container.replaceChildren(text, el('span', { className: 'pager-buttons' }, prev, next));
  container.classList.add('pager');

  function render() {
    prev.textContent = t('pager.previous');
    next.textContent = t('pager.next');
    const hasMore = state.total === null ? state.more : state.offset + state.shown < state.total;
    prev.disabled = state.offset === 0;
    next.disabled = !hasMore;
    container.hidden = state.offset === 0 && !hasMore;
    const from = state.shown ? state.offset + 1 : 0;
    const to = state.offset + state.shown;
    setText(text, range({ from: formatNumber(from), to: formatNumber(to), total: state.total === null ? null : formatNumber(state.total) }));
  }

  return {
    state,
    render,
    reset() {
      state.offset = 0;
    },
    // After a change the current page may lie past the end; go back to the last page that has items.
    clamp() {
      if (state.total !== null && state.offset >= state.total && state.offset > 0) {
        state.offset = Math.max(0, Math.floor((state.total - 1) / state.limit) * state.limit);
        return true;
      }
      return false;
    },
  };
}

// The folder chooser: in the native window the host offers its own; in a browser the program opens
// one. Answers {path} (null when the user cancelled) or {unavailable: true}.
export async function chooseFolder() {
  const host = window.tonwart;
  if (host && typeof host.pick_folder === 'function') return { path: await host.pick_folder(currentLanguage()) };
  const answer = await page.api.post('/api/pick-folder');
  return { path: answer?.path ?? null, unavailable: Boolean(answer?.unavailable) };
}
