// The proposals' buttons: write the chosen proposals into the files, write every green one, put back
// what was written. Each says its outcome in the view's message; afterwards nothing is chosen and the
// list is loaded again. While a run is under way the buttons are off and the page says why.

import { t, formatNumber } from './i18n.js';
import { page, $, setText, runAction, jobRunning } from './ui.js';

// `selection` gives the chosen ids, `counts()` the counts per colour, `reload()` loads the list again.
export function createProposalsActions({ message, selection, counts, reload }) {
  const actions = {
    message,
    selection,
    counts,
    reload,
    applyChosen: $('proposals-apply-chosen'),
    applyGreen: $('proposals-apply-green'),
    undoButton: $('proposals-undo'),
  };
  listen(actions, actions.applyChosen, () => apply(actions, { ids: selection.ids(), confidence: null }));
  listen(actions, actions.applyGreen, () => apply(actions, { ids: null, confidence: 'green' }));
  listen(actions, actions.undoButton, () => undo(actions));
  return { render: () => render(actions) };
}

// Every button runs its request here: all three are off meanwhile and the outcome is said in the
// message. `request` asks the program and returns how to say the outcome.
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

async function undo(actions) {
  const answer = await page.api.post('/api/proposals/undo');
  const n = formatNumber(answer?.restored ?? 0);
  await after(actions);
  return () => t('proposals.restored', { n });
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
