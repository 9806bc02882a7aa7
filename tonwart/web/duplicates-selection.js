// Which duplicates the user has chosen to move. A file marked as a duplicate counts as chosen and a file
// to keep does not, until the user says otherwise with its box; those choices reach over every page and
// last as long as the file stays in a group. The line above the list says how many and how big.

import { t, formatNumber, formatBytes } from './i18n.js';
import { $, el, setText } from './ui.js';

// `groups()` gives every group; `changed()` follows a box.
export function createDuplicatesSelection({ groups, changed }) {
  const selection = {
    chosen: new Map(), // file id -> the user's own choice; files not in it follow their role
    groups,
    changed,
  };
  return {
    checkbox: (member, label) => checkbox(selection, member, label),
    keepPresent: (all) => keepPresent(selection, all),
    files: () => chosenFiles(selection),
    render: () => render(selection),
    clear: () => selection.chosen.clear(),
  };
}

const isChosen = ({ chosen }, member) => (chosen.has(member.id) ? chosen.get(member.id) : member.role === 'dup');

// The user's own choice for one file.
function choose(selection, member, wanted) {
  selection.chosen.set(member.id, wanted);
  selection.changed();
}

// The chosen files over every group.
function chosenFiles(selection) {
  const files = [];
  for (const group of selection.groups()) {
    for (const member of group.members) if (isChosen(selection, member)) files.push(member);
  }
  return files;
}

// The box for one file, in the row the table draws.
function checkbox(selection, member, label) {
  return el('input', {
    type: 'checkbox',
    checked: isChosen(selection, member),
    'aria-label': label,
    dataset: { fileId: String(member.id) },
    onchange: (event) => choose(selection, member, event.currentTarget.checked),
  });
}

// Choices of files that are gone (moved, or grouped differently) no longer count.
function keepPresent({ chosen }, all) {
  const present = new Set(all.groups.flatMap((g) => g.members.map((m) => m.id)));
  for (const id of chosen.keys()) if (!present.has(id)) chosen.delete(id);
}

function render(selection) {
  const files = chosenFiles(selection);
  const bytes = files.reduce((sum, m) => sum + (Number(m.size) || 0), 0);
  setText($('dups-selection'), t('dups.selection', { n: formatNumber(files.length), size: formatBytes(bytes) }));
}
