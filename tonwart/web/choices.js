// The user's standing choices about duplicates, in the settings: the reference folders (files there
// are never offered for moving and win their group's keep choice), and the files set apart with
// "Keine Doppelten", each of which can be taken back. Every change regroups the library at once.

import { t, formatNumber, formatDateTime } from './i18n.js';
import { page, $, el, shownPath, clearMessage, showMessage, reportFailure, chooseFolder } from './ui.js';

const REFUSALS = {
  reference_not_folder: () => t('choices.reference_not_folder'),
  reference_outside: () => t('choices.reference_outside'),
};

export function createChoicesView() {
  const view = {
    folders: [],
    apart: [],
    list: $('reference-list'),
    input: $('reference-input'),
    apartList: $('apart-list'),
    apartEmpty: $('apart-empty'),
    message: $('choices-message'),
  };
  $('reference-add').addEventListener('click', () => addTyped(view));
  view.input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      addTyped(view);
    }
  });
  $('reference-pick').addEventListener('click', () => pick(view));
  return { load: () => load(view), render: () => render(view) };
}

async function load(view) {
  try {
    const [reference, apart] = await Promise.all([
      page.api.get('/api/reference-folders'),
      page.api.get('/api/duplicates/apart'),
    ]);
    view.folders = reference?.folders ?? [];
    view.apart = Array.isArray(apart) ? apart : [];
    render(view);
  } catch (err) {
    reportFailure(err, view.message);
  }
}

// Stores the folders; a refusal names what is wrong with the folder in the user's words.
async function store(view, folders, done) {
  clearMessage(view.message);
  try {
    const answer = await page.api.post('/api/reference-folders', { folders });
    view.folders = answer?.folders ?? folders;
    render(view);
    showMessage(view.message, done, 'success');
    page.afterAction?.();
    return true;
  } catch (err) {
    const refusal = REFUSALS[err?.detail];
    if (refusal) showMessage(view.message, refusal);
    else reportFailure(err, view.message);
    return false;
  }
}

async function addTyped(view) {
  const folder = view.input.value.trim();
  if (!folder) return;
  if (await store(view, [...view.folders, folder], () => t('choices.reference_added', { folder }))) view.input.value = '';
}

async function pick(view) {
  clearMessage(view.message);
  try {
    const { path, unavailable } = await chooseFolder();
    if (unavailable) showMessage(view.message, () => t('library.no_chooser'));
    else if (typeof path === 'string' && path) await store(view, [...view.folders, path], () => t('choices.reference_added', { folder: path }));
  } catch (err) {
    reportFailure(err, view.message);
  }
}

function folderItem(view, folder) {
  return el(
    'li',
    { className: 'choice-item' },
    el('span', { className: 'path', text: shownPath(folder), title: folder }),
    el('button', {
      type: 'button',
      className: 'button small quiet',
      text: t('choices.remove'),
      'aria-label': t('choices.reference_remove_label', { folder }),
      onclick: () => store(view, view.folders.filter((f) => f !== folder), () => t('choices.reference_removed', { folder })),
    }),
  );
}

async function forget(view, choice) {
  clearMessage(view.message);
  try {
    await page.api.post('/api/duplicates/apart/forget', { id: choice.id });
    view.apart = view.apart.filter((c) => c.id !== choice.id);
    render(view);
    showMessage(view.message, () => t('choices.apart_forgotten'), 'success');
    page.afterAction?.();
  } catch (err) {
    reportFailure(err, view.message);
  }
}

function apartItem(view, choice) {
  const names = choice.paths.map(shownPath).join(', ');
  const text = choice.file
    ? t('choices.apart_one', { file: shownPath(choice.file), others: choice.paths.filter((p) => p !== choice.file).map(shownPath).join(', ') })
    : t('choices.apart_all', { n: formatNumber(choice.paths.length), files: names });
  return el(
    'li',
    { className: 'choice-item', dataset: { apartId: String(choice.id) } },
    el('span', { text, title: choice.paths.join('\n') }),
    el('span', { className: 'hint', text: formatDateTime(choice.ts) }),
    el('button', {
      type: 'button',
      className: 'button small quiet',
      text: t('choices.apart_forget'),
      'aria-label': t('choices.apart_forget_label', { files: names }),
      onclick: () => forget(view, choice),
    }),
  );
}

function render(view) {
  view.list.replaceChildren(...view.folders.map((f) => folderItem(view, f)));
  if (!view.folders.length) view.list.replaceChildren(el('li', { className: 'hint', text: t('choices.reference_none') }));
  view.apartList.replaceChildren(...view.apart.map((c) => apartItem(view, c)));
  view.apartEmpty.hidden = view.apart.length > 0;
}
