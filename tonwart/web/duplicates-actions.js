// The duplicates' buttons: move the chosen files into the library's Duplikate folder, move every file
// marked as a duplicate, bring the moved files back. Each says its outcome in the view's message;
// afterwards the files follow their roles again and the list is loaded anew. While a run is under way
// the buttons are off and the page says why.

import { t, formatNumber } from './i18n.js';
import { page, $, runAction, jobRunning } from './ui.js';

// `selection` gives the chosen files, `marked()` how many files are marked as duplicates, `reload()`
// loads the list again.
export function createDuplicatesActions({ message, selection, marked, reload }) {
  const actions = {
    message,
    selection,
    marked,
    reload,
    chosenButton: $('dups-move-chosen'),
    allButton: $('dups-move-all'),
    undoButton: $('dups-undo'),
  };
  listen(actions, actions.chosenButton, () => moveChosen(actions));
  listen(actions, actions.allButton, () => move(actions, null));
  listen(actions, actions.undoButton, () => undo(actions));
  return { render: () => render(actions) };
}

// The answer of a move: how many went, and (when any) how many were left alone or failed.
function movedMessage(answer) {
  const n = formatNumber(answer?.moved ?? 0);
  const skipped = Number(answer?.skipped ?? 0);
  const failed = Number(answer?.failed ?? 0);
  if (!skipped && !failed) return () => t('dups.moved', { n });
  return () => t('dups.moved_partly', { n, skipped: formatNumber(skipped), failed: formatNumber(failed) });
}

// Every button runs its request here: all three are off meanwhile and the outcome is said in the
// message. `request` asks the program and returns how to say the outcome.
function listen(actions, button, request) {
  const buttons = [actions.chosenButton, actions.allButton, actions.undoButton];
  button.addEventListener('click', () => runAction(buttons, actions.message, request));
}

// After a change the files follow their roles again and the list shows them as they are now.
async function after(actions) {
  actions.selection.clear();
  await actions.reload();
}

// `ids` null moves every file marked as a duplicate.
async function move(actions, ids) {
  const answer = await page.api.post('/api/duplicates/move', { ids });
  await after(actions);
  return movedMessage(answer);
}

async function moveChosen(actions) {
  const ids = actions.selection.files().map((m) => m.id);
  if (!ids.length) return () => t('dups.none_chosen');
  return move(actions, ids);
}

async function undo(actions) {
  const answer = await page.api.post('/api/duplicates/undo');
  const n = formatNumber(answer?.restored ?? 0);
  await after(actions);
  return () => t('dups.restored', { n });
}

function render({ chosenButton, allButton, undoButton, selection, marked }) {
  const running = jobRunning();
  chosenButton.disabled = running || selection.files().length === 0;
  allButton.disabled = running || marked() === 0;
  undoButton.disabled = running || !(Number(page.status?.moved) > 0);
  $('dups-busy').hidden = !running;
}
