// Which duplicates the user has chosen to move. Every file marked as a duplicate counts as chosen until
// the user unticks its box; the file to keep has no box, nor has a file outside the library folder. The
// program keeps the unticked files (they stay unticked after a move, a reload, a new run and a restart
// for as long as their group holds the same files), so every box goes to it at once. The tools tick,
// untick or invert every box of the groups the filters show, on every page; a shift-click ticks or
// unticks the boxes from the one clicked before. The line above the list says how many files of the
// shown groups are chosen and how much space moving them really frees (links and files a link still
// needs free nothing).

import { t, formatNumber, formatBytes } from './i18n.js';
import { page, $, el, setText, reportFailure } from './ui.js';

const COUNT_MS = 150;

// `filters()` gives the view's filters as the requests send them, `changed()` follows a box,
// `reload()` draws the list anew (its boxes as the program has them), `message` shows failures.
export function createDuplicatesSelection({ filters, changed, reload, message }) {
  const selection = {
    filters,
    changed,
    reload,
    message,
    plan: null, // the program's count of the chosen files of the shown groups
    ticket: 0,
    timer: 0,
    pending: Promise.resolve(), // the box changes on their way, one after the other
    anchor: null, // the id of the box clicked last, where a shift-click range starts
  };
  for (const [id, ticked] of [['dups-pick-all', true], ['dups-pick-none', false], ['dups-pick-invert', null]]) {
    $(id).addEventListener('click', () => tickShown(selection, ticked));
  }
  return {
    checkbox: (member, label) => checkbox(selection, member, label),
    plan: () => selection.plan,
    count: () => count(selection),
    render: () => render(selection),
    // Resolves once every box change has reached the program.
    settled: () => selection.pending,
  };
}

// The boxes of the shown page, in the order they are drawn.
const shownBoxes = () => [...document.querySelectorAll('#dups-list input[type="checkbox"][data-file-id]')];

// The box for one file marked as a duplicate, in the row the table draws.
function checkbox(selection, member, label) {
  return el('input', {
    type: 'checkbox',
    checked: member.ticked !== false,
    'aria-label': label,
    dataset: { fileId: String(member.id) },
    onclick: (event) => choose(selection, event.currentTarget, event.shiftKey),
  });
}

// The user's own choice for one box, or with shift for the boxes from the one clicked before.
function choose(selection, box, range) {
  const boxes = shownBoxes();
  const at = boxes.indexOf(box);
  const from = range ? boxes.findIndex((b) => b.dataset.fileId === selection.anchor) : -1;
  const chosen = from < 0 ? [box] : boxes.slice(Math.min(from, at), Math.max(from, at) + 1);
  for (const b of chosen) b.checked = box.checked;
  selection.anchor = box.dataset.fileId;
  send(selection, { ids: chosen.map((b) => Number(b.dataset.fileId)), ticked: box.checked });
}

// Sends a change of boxes after those before it; a failure is said and the boxes drawn as they are.
function send(selection, body, after = () => {}) {
  selection.changed();
  selection.pending = selection.pending.then(async () => {
    try {
      await page.api.post('/api/duplicates/tick', body);
      await after();
    } catch (err) {
      reportFailure(err, selection.message);
      await selection.reload();
    }
  });
  clearTimeout(selection.timer);
  selection.timer = setTimeout(() => count(selection), COUNT_MS);
  return selection.pending;
}

// All, none or the other ones (`ticked` null) of the groups the filters show, on every page.
function tickShown(selection, ticked) {
  selection.anchor = null;
  return send(selection, { ids: null, ticked, ...selection.filters() }, () => selection.reload());
}

// Asks the program what moving the chosen files of the shown groups would do; a later question wins.
async function count(selection) {
  clearTimeout(selection.timer);
  const ticket = ++selection.ticket;
  await selection.pending;
  if (ticket !== selection.ticket) return;
  if (!page.status?.root || !(Number(page.status?.dup_files) > 0)) {
    selection.plan = null;
  } else {
    try {
      const plan = await page.api.post('/api/duplicates/plan', { ids: null, ...selection.filters() });
      if (ticket !== selection.ticket) return;
      selection.plan = plan;
    } catch {
      if (ticket !== selection.ticket) return;
      selection.plan = null;
    }
  }
  selection.changed();
}

function render({ plan }) {
  const line = $('dups-selection');
  const tools = [$('dups-pick-all'), $('dups-pick-none'), $('dups-pick-invert')];
  const marked = Number(page.status?.dup_files) || 0;
  for (const tool of tools) tool.disabled = marked === 0;
  if (!plan) return setText(line, '');
  const chosen = t('dups.selection', { n: formatNumber(plan.files), size: formatBytes(plan.freed) });
  const unticked = Number(plan.unticked) || 0;
  setText(line, unticked > 0 ? `${chosen} · ${t('dups.selection_unticked', { n: formatNumber(unticked) })}` : chosen);
}
