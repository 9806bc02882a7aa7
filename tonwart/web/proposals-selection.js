// Which proposals are chosen: a box on each row, one box for the whole shown page, and the ids the
// actions write. A choice lasts over every page; a new filter or a finished action clears it.

import { $, el } from './ui.js';

// `shownRows()` gives the rows on the page; `changed()` follows a row's box, `redraw()` the page's box
// (every row's box changes with it).
export function createProposalsSelection({ shownRows, changed, redraw }) {
  const selection = {
    chosen: new Map(), // proposal id -> its file's id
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
  const { chosen } = selection;
  return el('input', {
    type: 'checkbox',
    checked: chosen.has(p.id),
    'aria-label': label,
    dataset: { proposalId: String(p.id) },
    onchange: (event) => {
      if (event.currentTarget.checked) chosen.set(p.id, p.file_id);
      else chosen.delete(p.id);
      selection.changed();
    },
  });
}

function chooseShown({ chosen, shownRows }, wanted) {
  for (const r of shownRows()) {
    if (wanted) chosen.set(r.id, r.file_id);
    else chosen.delete(r.id);
  }
}

// The page's box: checked when every shown row is chosen, mixed when some are.
function render({ chosen, selectAll, shownRows }) {
  const rows = shownRows();
  const picked = rows.filter((r) => chosen.has(r.id)).length;
  selectAll.checked = rows.length > 0 && picked === rows.length;
  selectAll.indeterminate = picked > 0 && picked < rows.length;
  selectAll.disabled = rows.length === 0;
}
