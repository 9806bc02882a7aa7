// Which proposals are chosen: a box on each row, one box for the whole shown page, the tools that
// choose all, none or the others of the shown rows, and the ids the actions write. A shift-click
// chooses (or leaves out) the rows from the one clicked before. A choice lasts over every page; a new
// filter or a finished action clears it.

import { $, el } from './ui.js';

// `shownRows()` gives the rows on the page; `changed()` follows a row's box, `redraw()` the page's box
// and the tools (every row's box changes with them).
export function createProposalsSelection({ shownRows, changed, redraw }) {
  const selection = {
    chosen: new Map(), // proposal id -> its file's id
    selectAll: $('proposals-select-all'),
    tools: [$('proposals-pick-all'), $('proposals-pick-none'), $('proposals-pick-invert')],
    shownRows,
    changed,
    anchor: null, // the proposal whose box was clicked last, where a shift-click range starts
  };
  const onShown = (node, event, wanted) => node.addEventListener(event, () => {
    chooseShown(selection, wanted);
    redraw();
  });
  const [all, none, invert] = selection.tools;
  onShown(selection.selectAll, 'change', () => selection.selectAll.checked);
  onShown(all, 'click', () => true);
  onShown(none, 'click', () => false);
  onShown(invert, 'click', (r) => !selection.chosen.has(r.id));
  return {
    checkbox: (p, label) => checkbox(selection, p, label),
    render: () => render(selection),
    clear: () => selection.chosen.clear(),
    ids: () => [...selection.chosen.keys()],
    size: () => selection.chosen.size,
    files: () => new Set(selection.chosen.values()).size,
    // Chosen rows that the shown page does not hold.
    elsewhere: () => {
      const shown = new Set(selection.shownRows().map((r) => r.id));
      return [...selection.chosen.keys()].filter((id) => !shown.has(id)).length;
    },
  };
}

// The box for proposal p, in the row the table draws.
function checkbox(selection, p, label) {
  return el('input', {
    type: 'checkbox',
    checked: selection.chosen.has(p.id),
    'aria-label': label,
    dataset: { proposalId: String(p.id) },
    onclick: (event) => choose(selection, p, event.currentTarget.checked, event.shiftKey),
  });
}

// One row's box, or with shift the rows from the one clicked before; their boxes follow.
function choose(selection, p, wanted, range) {
  const rows = selection.shownRows();
  const at = rows.findIndex((r) => r.id === p.id);
  const from = range ? rows.findIndex((r) => r.id === selection.anchor) : -1;
  const picked = from < 0 ? [p] : rows.slice(Math.min(from, at), Math.max(from, at) + 1);
  for (const r of picked) {
    if (wanted) selection.chosen.set(r.id, r.file_id);
    else selection.chosen.delete(r.id);
    const box = document.querySelector(`#proposals-body input[data-proposal-id="${r.id}"]`);
    if (box) box.checked = wanted;
  }
  selection.anchor = p.id;
  selection.changed();
}

// Each shown row is chosen where `wanted(row)` says so.
function chooseShown({ chosen, shownRows }, wanted) {
  for (const r of shownRows()) {
    if (wanted(r)) chosen.set(r.id, r.file_id);
    else chosen.delete(r.id);
  }
}

// The page's box: checked when every shown row is chosen, mixed when some are.
function render({ chosen, selectAll, tools, shownRows }) {
  const rows = shownRows();
  const picked = rows.filter((r) => chosen.has(r.id)).length;
  selectAll.checked = rows.length > 0 && picked === rows.length;
  selectAll.indeterminate = picked > 0 && picked < rows.length;
  selectAll.disabled = rows.length === 0;
  for (const tool of tools) tool.disabled = rows.length === 0;
}
