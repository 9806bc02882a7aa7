// The history: every applied proposal and every file still moved into Duplikate, newest first, each
// with its own undo button, and one button for everything on the shown page. Every undo asks first,
// says what it means (an undone proposal is not proposed again, a moved file goes back to where it
// was) and then tells its outcome in the view's message.

import { t, formatNumber, formatDateTime } from './i18n.js';
import {
  page, $, el, setText, reportFailure, runAction, jobRunning, createPager, shownPath, ask, fileName,
} from './ui.js';
import { fieldText, changeParts } from './proposals-table.js';

const PAGE_SIZE = 50;

// ---- one row -----------------------------------------------------------------------------------

function timeCell(item) {
  const ts = Number(item.ts);
  return el('td', { className: 'time numeric', text: item.ts && ts > 0 ? formatDateTime(ts) : t('history.no_time') });
}

// A path that may break after each slash rather than inside a name.
function breakablePath(text) {
  return String(text).split(/(?<=\/)/).flatMap((part, i) => (i ? [el('wbr'), part] : [part]));
}

// The file's name, and its path when that says more (a file directly in the library folder has none).
function fileCell(item) {
  const name = fileName(item.path);
  const shown = shownPath(item.path);
  return el(
    'td',
    { className: 'file' },
    el('div', { className: 'file-name', text: name, title: item.path }),
    shown !== name ? el('div', { className: 'path', text: shown, title: item.path }) : null,
  );
}

function proposalChange(item) {
  return [
    el('div', { className: 'what', text: fieldText(item.field) }),
    el('div', { className: 'change-line' }, changeParts(item)),
  ];
}

function moveChange(item) {
  return [
    el('div', { className: 'what', text: t('history.moved') }),
    el('div', { className: 'change-line path', title: item.dst },
      breakablePath(t('history.moved_to', { path: shownPath(item.dst) }))),
  ];
}

function historyRow(view, item) {
  const button = el('button', {
    type: 'button',
    className: 'button small',
    text: t('history.undo'),
    'aria-label': t('history.undo_label', { file: fileName(item.path) }),
    disabled: jobRunning(),
    onclick: (event) => undo(view, [item], [event.currentTarget]),
  });
  view.rowButtons.push(button);
  return el(
    'tr',
    { dataset: { type: item.type, id: String(item.id) } },
    timeCell(item),
    fileCell(item),
    el('td', { className: 'change' }, item.type === 'move' ? moveChange(item) : proposalChange(item)),
    el('td', { className: 'actions-cell' }, button),
  );
}

// ---- asking first ------------------------------------------------------------------------------

// A proposal's change in one line: "Genre: leer → Soul".
function changeText(item) {
  const old = item.old === null || item.old === undefined || item.old === '' ? t('proposals.empty_value') : String(item.old);
  return t('history.ask_change', { field: fieldText(item.field), old, new: String(item.new ?? '') });
}

// Fills the dialog for `items` and waits for the answer.
function confirmUndo(view, items) {
  const { dialog } = view;
  const proposals = items.filter((i) => i.type !== 'move').length;
  const moves = items.length - proposals;
  const one = items.length === 1;
  setText(dialog.title, one ? t('history.ask_title_one') : t('history.ask_title', { n: formatNumber(items.length) }));
  const path = shownPath(items[0].path);
  // One proposal names its file and change; one move names the place it goes back to.
  dialog.file.hidden = !(one && proposals === 1);
  dialog.change.hidden = dialog.file.hidden;
  setText(dialog.file, t('history.ask_file', { file: path }));
  setText(dialog.change, dialog.file.hidden ? '' : changeText(items[0]));
  dialog.proposals.hidden = proposals === 0;
  setText(dialog.proposals, proposals === 1 ? t('history.ask_proposal_one') : t('history.ask_proposals'));
  dialog.moves.hidden = moves === 0;
  setText(dialog.moves, one ? t('history.ask_move_one', { path }) : t('history.ask_moves'));
  return ask(dialog.node);
}

// ---- the view ----------------------------------------------------------------------------------

export function createHistoryView() {
  const view = {
    data: null,
    loading: 0,
    rowButtons: [],
    message: $('history-message'),
    undoAll: $('history-undo-all'),
    dom: { body: $('history-body'), table: $('history-table'), empty: $('history-empty'), summary: $('history-summary') },
    dialog: {
      node: $('history-dialog'),
      title: $('history-ask-title'),
      file: $('history-ask-file'),
      change: $('history-ask-change'),
      proposals: $('history-ask-proposals'),
      moves: $('history-ask-moves'),
    },
  };
  view.pager = createPager($('history-pager'), {
    onChange: () => load(view),
    range: ({ from, to, total }) => t('pager.changes', { from, to, total }),
  });
  view.pager.state.limit = PAGE_SIZE;
  view.undoAll.addEventListener('click', () => undo(view, view.data?.items ?? [], []));
  return {
    load: () => load(view),
    render: () => render(view),
    renderTexts: () => render(view),
    renderButtons: () => renderButtons(view),
  };
}

async function load(view) {
  const ticket = ++view.loading;
  const { pager } = view;
  try {
    const answer = await page.api.get(`/api/history?offset=${pager.state.offset}&limit=${pager.state.limit}`);
    if (ticket !== view.loading) return;
    view.data = answer;
    pager.state.total = Number(answer?.total) || 0;
    if (pager.clamp()) return load(view);
    render(view);
  } catch (err) {
    if (ticket === view.loading) reportFailure(err, view.message);
  }
}

// Asks, then undoes the proposals and the moves among `items`, says how many came back and loads the
// list again. `buttons` are off meanwhile, beside the button for all.
async function undo(view, items, buttons) {
  if (!items.length || !(await confirmUndo(view, items))) return;
  const ids = (type) => items.filter((i) => (i.type === 'move') === (type === 'move')).map((i) => i.id);
  await runAction([view.undoAll, ...buttons], view.message, async () => {
    let restored = 0;
    const proposals = ids('proposal');
    const moves = ids('move');
    try {
      if (proposals.length) restored += Number((await page.api.post('/api/proposals/undo', { ids: proposals }))?.restored) || 0;
      if (moves.length) restored += Number((await page.api.post('/api/duplicates/undo', { ids: moves }))?.restored) || 0;
    } finally {
      // The list shows what is still there, after a refusal too, before the outcome is said: a
      // click after the message then never lands on a row that is being replaced.
      await load(view);
    }
    const n = formatNumber(restored);
    if (restored >= items.length) return () => t('history.undone', { n });
    // Some stayed: a moved file missing in Duplikate, its old place taken, a file that cannot be written.
    return { render: () => t('undo.partly', { n, total: formatNumber(items.length) }), tone: 'error' };
  });
}

function render(view) {
  const { dom, data, pager } = view;
  const items = data?.items ?? [];
  setText(dom.summary, data ? t('history.summary', { n: formatNumber(data.total) }) : '');
  view.rowButtons = [];
  dom.body.replaceChildren(...items.map((item) => historyRow(view, item)));
  dom.table.hidden = items.length === 0;
  dom.empty.hidden = !data || items.length > 0;
  setText(dom.empty, t('history.empty'));
  pager.state.shown = items.length;
  pager.render();
  renderButtons(view);
}

function renderButtons(view) {
  const running = jobRunning();
  const shown = view.data?.items?.length ?? 0;
  setText(view.undoAll, t('history.undo_all', { n: formatNumber(shown) }));
  view.undoAll.disabled = running || shown === 0;
  for (const button of view.rowButtons) button.disabled = running;
  $('history-busy').hidden = !running;
}
