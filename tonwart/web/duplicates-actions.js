// The duplicates' buttons: move the chosen files into the library's Duplikate folder, move every file
// marked as a duplicate, bring the moved files back. Both moves act on the groups the filters show (on
// every page) and leave the files the user unticked where they are. Each button asks first, saying
// what will happen (how many files from how many folders, where they go, what space it frees, that a
// filter narrows it, which files stay, how to take it back), and says its outcome in the view's
// message; afterwards the list is loaded anew. While a run is under way the buttons are off and the
// page says why.

import { t, formatNumber, formatBytes } from './i18n.js';
import { page, $, runAction, jobRunning } from './ui.js';
import { askFirst } from './confirm.js';

// `selection` gives the count of the chosen files, `filtered()` whether a filter narrows the list,
// `filters()` the filters as the requests send them, `reload()` loads the list again.
export function createDuplicatesActions({ message, selection, filtered, filters, reload }) {
  const actions = {
    message,
    selection,
    filtered,
    filters,
    reload,
    chosenButton: $('dups-move-chosen'),
    allButton: $('dups-move-all'),
    undoButton: $('dups-undo'),
  };
  listen(actions, actions.chosenButton, () => move(actions, { all: false }));
  listen(actions, actions.allButton, () => move(actions, { all: true }));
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
// message. `request` asks the program and returns how to say the outcome (nothing when the user said no).
function listen(actions, button, request) {
  const buttons = [actions.chosenButton, actions.allButton, actions.undoButton];
  button.addEventListener('click', () => runAction(buttons, actions.message, request));
}

// After a change the files follow their roles again and the list shows them as they are now.
async function after(actions) {
  await actions.reload();
  await actions.selection.count();
}

// The lines of the question before a move. Moving all names the files the user unticked even when
// there are none, so that it is clear they are not part of "all".
function moveLines(plan, { filtered, all }) {
  const n = formatNumber(plan.files);
  const unticked = Number(plan.unticked) || 0;
  const outside = Number(plan.outside) || 0;
  return [
    t('dups.confirm.what', { n, folders: formatNumber(plan.folders), target: plan.target }),
    plan.links > 0
      ? t('dups.confirm.space_links', { size: formatBytes(plan.freed), links: formatNumber(plan.links) })
      : t('dups.confirm.space', { size: formatBytes(plan.freed) }),
    filtered ? t('dups.confirm.filter', { groups: formatNumber(plan.groups ?? 0) }) : '',
    unticked > 0 || all ? t('dups.confirm.unticked', { n: formatNumber(unticked) }) : '',
    plan.stay_linked > 0 ? t('dups.confirm.stay_linked', { n: formatNumber(plan.stay_linked) }) : '',
    outside > 0 ? t('dups.confirm.outside', { n: formatNumber(outside) }) : '',
    t('dups.confirm.back'),
  ];
}

async function move(actions, { all }) {
  // The boxes just clicked count: their changes reach the program first.
  await actions.selection.settled();
  const body = { ids: null, ...actions.filters() };
  const plan = await page.api.post('/api/duplicates/plan', body);
  if (!(Number(plan?.files) > 0)) return () => t('dups.none_chosen');
  const filtered = actions.filtered();
  const yes = await askFirst({
    title: filtered
      ? t('dups.confirm.title_filtered', { n: formatNumber(plan.files), groups: formatNumber(plan.groups ?? 0) })
      : t('dups.confirm.title', { n: formatNumber(plan.files) }),
    lines: moveLines(plan, { filtered, all }),
    confirm: t('dups.confirm.move'),
  });
  if (!yes) return null;
  const answer = await page.api.post('/api/duplicates/move', body);
  await after(actions);
  return movedMessage(answer);
}

async function undo(actions) {
  const standing = Number(page.status?.moved) || 0;
  const n = formatNumber(standing);
  const yes = await askFirst({
    title: t('dups.confirm_undo.title', { n }),
    lines: [t('dups.confirm_undo.what'), t('dups.confirm_undo.one_by_one')],
    confirm: t('dups.confirm_undo.confirm'),
  });
  if (!yes) return null;
  const answer = await page.api.post('/api/duplicates/undo');
  await after(actions);
  const restored = Number(answer?.restored) || 0;
  if (restored >= standing) return () => t('dups.restored', { n: formatNumber(restored) });
  return { render: () => t('undo.partly', { n: formatNumber(restored), total: n }), tone: 'error' };
}

function render({ chosenButton, allButton, undoButton, selection }) {
  const running = jobRunning();
  const marked = Number(page.status?.dup_files) || 0;
  const plan = selection.plan();
  chosenButton.disabled = running || marked === 0 || (plan !== null && !(Number(plan.files) > 0));
  allButton.disabled = running || marked === 0;
  undoButton.disabled = running || !(Number(page.status?.moved) > 0);
  $('dups-busy').hidden = !running;
}
