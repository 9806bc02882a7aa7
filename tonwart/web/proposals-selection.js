// Which proposals are chosen: a box on each row, one box for the whole shown page, and the ids the
// actions write. A choice lasts while its row is shown; a new filter or a finished action clears it.

import { $, el } from './ui.js';

// `shownRows()` gives the rows on the page; `changed()` follows a row's box, `redraw()` the page's box
// (every row's box changes with it).
export function createProposalsSelection({ shownRows, changed, redraw }) {
  const selection = {
    chosen: new Set(), // proposal ids
    selectAll: $('proposals-select-all'),
    shownRows,
    changed,
  };
  selection.selectAll.addEventListener('change', () => {
    chooseShown(selection, selection.selectAll.checked);
    redraw();
  });
  return {
    checkbox: (p, label) => checkbox(selection, p, label),
    keepShown: (rows) => keepShown(selection, rows),
    render: () => render(selection),
    clear: () => selection.chosen.clear(),
    ids: () => [...selection.chosen],
    size: () => selection.chosen.size,
  };
}

// The box for proposal p, in the row the table draws.
function checkbox(selection, p, label) {
  const { chosen } = selection;
  return el('input', {
    type: 'checkbox',
    checked: chosen.has(p.id),
    'aria-label': label,
    dataset: { proposalId: String(p.id) },
    onchange: (event) => {
      if (event.currentTarget.checked) chosen.add(p.id);
      else chosen.delete(p.id);
      selection.changed();
    },
  });
}

function chooseShown({ chosen, shownRows }, wanted) {
  for (const r of shownRows()) {
    if (wanted) chosen.add(r.id);
    else chosen.delete(r.id);
  }
}

// A new page: choices of rows no longer shown do not count.
function keepShown({ chosen }, rows) {
  const present = new Set(rows.map((r) => r.id));
  for (const id of chosen) if (!present.has(id)) chosen.delete(id);
}

// The page's box: checked when every shown row is chosen, mixed when some are.
function render({ chosen, selectAll, shownRows }) {
  const rows = shownRows();
  const picked = rows.filter((r) => chosen.has(r.id)).length;
  selectAll.checked = rows.length > 0 && picked === rows.length;
  selectAll.indeterminate = picked > 0 && picked < rows.length;
  selectAll.disabled = rows.length === 0;
}
