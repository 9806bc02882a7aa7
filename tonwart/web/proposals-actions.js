// The proposals' buttons: write the chosen proposals into the files, write every green one, put back
// what was written. Each asks first, saying what will happen (how many values in how many files, that
// the old values are kept, how to take it back), and says its outcome in the view's message; afterwards
// nothing is chosen and the list is loaded again. While a run is under way the buttons are off and the
// page says why.

import { t, formatNumber } from './i18n.js';
import { page, $, setText, runAction, jobRunning } from './ui.js';
import { askFirst } from './confirm.js';

// `selection` gives the chosen ids, `counts()` the counts per colour, `filtered()` whether a filter
// narrows the list, `reload()` loads the list again.
export function createProposalsActions({ message, selection, counts, filtered, reload }) {
  const actions = {
    message,
    selection,
    counts,
    filtered,
    reload,
    applyChosen: $('proposals-apply-chosen'),
    applyGreen: $('proposals-apply-green'),
    undoButton: $('proposals-undo'),
  };
  listen(actions, actions.applyChosen, () => applyChosen(actions));
  listen(actions, actions.applyGreen, () => applyGreen(actions));
  listen(actions, actions.undoButton, () => undo(actions));
  return { render: () => render(actions) };
}

// Every button runs its request here: all three are off meanwhile and the outcome is said in the
// message. `request` asks the program and returns how to say the outcome (nothing when the user said no).
function listen(actions, button, request) {
  const buttons = [actions.applyChosen, actions.applyGreen, actions.undoButton];
  button.addEventListener('click', () => runAction(buttons, actions.message, request));
}

// After a change nothing is chosen and the list shows the files as they are now.
async function after(actions) {
  actions.selection.clear();
  await actions.reload();
}

async function apply(actions, body) {
  const answer = await page.api.post('/api/proposals/apply', body);
  const n = formatNumber(answer?.written ?? 0);
  await after(actions);
  return () => t('proposals.written', { n });
}

async function applyChosen(actions) {
  const { selection } = actions;
  const n = selection.size();
  if (!n) return null;
  const elsewhere = selection.elsewhere();
  const yes = await askFirst({
    title: t('proposals.confirm.title', { n: formatNumber(n), files: formatNumber(selection.files()) }),
    lines: [
      t('proposals.confirm.what'),
      elsewhere ? t('proposals.confirm.elsewhere', { n: formatNumber(elsewhere) }) : '',
      t('proposals.confirm.back'),
    ],
    confirm: t('proposals.confirm.apply'),
  });
  return yes ? apply(actions, { ids: selection.ids(), confidence: null }) : null;
}

async function applyGreen(actions) {
  const n = Number(actions.counts().green) || 0;
  const yes = await askFirst({
    title: t('proposals.confirm_green.title', { n: formatNumber(n) }),
    lines: [
      t('proposals.confirm.what'),
      actions.filtered() ? t('proposals.confirm_green.filter') : '',
      t('proposals.confirm.back'),
    ],
    confirm: t('proposals.confirm.apply'),
  });
  return yes ? apply(actions, { ids: null, confidence: 'green' }) : null;
}

async function undo(actions) {
  const applied = Number(page.status?.applied) || 0;
  const n = formatNumber(applied);
  const yes = await askFirst({
    title: t('proposals.confirm_undo.title', { n }),
    lines: [t('proposals.confirm_undo.what'), t('undo.not_again'), t('proposals.confirm_undo.one_by_one')],
    confirm: t('proposals.confirm_undo.confirm'),
  });
  if (!yes) return null;
  const answer = await page.api.post('/api/proposals/undo');
  const restored = Number(answer?.restored) || 0;
  await after(actions);
  if (restored >= applied) return () => t('proposals.restored', { n: formatNumber(restored) });
  return { render: () => t('undo.partly', { n: formatNumber(restored), total: n }), tone: 'error' };
}

function render({ applyChosen, applyGreen, undoButton, selection, counts }) {
  const running = jobRunning();
  const green = Number(counts().green) || 0;
  const chosen = selection.size();
  applyChosen.disabled = running || chosen === 0;
  setText(applyChosen, t('proposals.apply_chosen', { n: formatNumber(chosen) }));
  applyGreen.disabled = running || green === 0;
  setText(applyGreen, t('proposals.apply_green', { n: formatNumber(green) }));
  undoButton.disabled = running || !(Number(page.status?.applied) > 0);
  $('proposals-busy').hidden = !running;
}
