// The proposals: missing genres and years, and language labels for the comment, each with the colour of
// how sure Tonwart is. The user filters them, picks rows and writes them into the files, or writes all
// green ones at once; every written value can be put back.
// Three parts make the view: the table (proposals-table.js: filters, rows, count chips, pager), the
// selection (proposals-selection.js: which rows are chosen) and the actions (proposals-actions.js: the
// buttons that write and put back). This file connects them.

import { $, clearMessage } from './ui.js';
import { createProposalsTable } from './proposals-table.js';
import { createProposalsSelection } from './proposals-selection.js';
import { createProposalsActions } from './proposals-actions.js';

export function createProposalsView() {
  const message = $('proposals-message');
  const selection = createProposalsSelection({
    shownRows: () => table.rows(),
    changed: () => renderButtons(),
    redraw: () => table.render(),
  });
  const table = createProposalsTable(message, {
    control: selection.checkbox,
    refiltered: selection.clear,
    drawn: () => renderButtons(),
  });
  const actions = createProposalsActions({
    message, selection, counts: table.counts, filtered: table.filtered, reload: table.load,
  });

  function renderButtons() {
    actions.render();
    selection.render();
  }

  return {
    load: table.load,
    render: table.render,
    renderTexts: table.render,
    renderButtons,
    clearMessage: () => clearMessage(message),
  };
}
