// The two group lists: duplicate groups (files that hold the same recording; the user picks which to
// move into the library's Duplikate folder and which to keep) and version groups (live takes, remixes,
// edits of one song; shown for information only, never offered for moving).
// The duplicates view has three parts: the table (duplicates-table.js: filters, the groups and their
// files, summary and pager), the selection (duplicates-selection.js: which files are chosen, and the
// tools that choose all, none or the others of the shown groups) and the actions
// (duplicates-actions.js: the buttons that move and bring back, each asking first). The versions view
// is the table alone. This file connects them.

import { $, showMessage, clearMessage } from './ui.js';
import { createGroupsTable } from './duplicates-table.js';
import { createDuplicatesSelection } from './duplicates-selection.js';
import { createDuplicatesActions } from './duplicates-actions.js';

function createDuplicatesParts(ids, message) {
  const selection = createDuplicatesSelection({
    filters: () => table.filters(),
    changed: () => renderSelection(),
    reload: () => table.load(),
    message,
  });
  const table = createGroupsTable('dups', ids, message, {
    control: selection.checkbox,
    drawn: () => renderSelection(),
    rolesChanged: () => selection.count(),
    refiltered: () => selection.count(),
  });
  const actions = createDuplicatesActions({
    message, selection, filtered: table.filtered, filters: table.filters, reload: table.load,
  });

  function renderSelection() {
    selection.render();
    actions.render();
  }

  // The list and the count of the chosen files come anew together.
  const load = async () => {
    await Promise.all([table.load(), selection.count()]);
  };
  // The texts are drawn anew when the first status has come, which the count of the chosen files
  // waits for (it needs the library folder).
  const renderTexts = () => {
    table.render();
    selection.count();
  };
  return { load, render: table.render, renderTexts, renderButtons: actions.render };
}

function createVersionsParts(ids, message) {
  const table = createGroupsTable('similar', ids, message);
  return { load: table.load, render: table.render, renderTexts: table.render, renderButtons: () => {} };
}

// `family` is 'dups' (kinds exact, fingerprint, name) or 'similar' (version groups).
export function createGroupsView(family, ids) {
  const message = $(ids.message);
  const view = family === 'dups' ? createDuplicatesParts(ids, message) : createVersionsParts(ids, message);
  view.clearMessage = () => clearMessage(message);
  view.showMessage = (render) => showMessage(message, render);
  return view;
}
