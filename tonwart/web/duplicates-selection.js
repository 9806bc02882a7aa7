// Which duplicates the user has chosen to move. Every file marked as a duplicate counts as chosen until
// the user unticks its box; the file to keep has no box. The choices reach over every page and filter
// (the page holds only the unticked files), so the program counts the chosen files: the line above the
// list says how many and how much space moving them really frees (links and files a link still needs
// free nothing).

import { t, formatNumber, formatBytes } from './i18n.js';
import { page, $, el, setText } from './ui.js';

const COUNT_MS = 150;

// `changed()` follows a box.
export function createDuplicatesSelection({ changed }) {
  const selection = {
    unticked: new Set(), // ids of files marked as duplicates that the user left out
    changed,
    plan: null, // the program's count of the chosen files
    ticket: 0,
    timer: 0,
  };
  return {
    checkbox: (member, label) => checkbox(selection, member, label),
    except: () => [...selection.unticked],
    plan: () => selection.plan,
    count: () => count(selection),
    render: () => render(selection),
    clear: () => selection.unticked.clear(),
  };
}

// The box for one file marked as a duplicate, in the row the table draws.
function checkbox(selection, member, label) {
  return el('input', {
    type: 'checkbox',
    checked: !selection.unticked.has(member.id),
    'aria-label': label,
    dataset: { fileId: String(member.id) },
    onchange: (event) => choose(selection, member, event.currentTarget.checked),
  });
}

// The user's own choice for one file.
function choose(selection, member, wanted) {
  if (wanted) selection.unticked.delete(member.id);
  else selection.unticked.add(member.id);
  selection.changed();
  clearTimeout(selection.timer);
  selection.timer = setTimeout(() => count(selection), COUNT_MS);
}

// Asks the program what moving the chosen files would do; a later question wins.
async function count(selection) {
  clearTimeout(selection.timer);
  const ticket = ++selection.ticket;
  if (!page.status?.root || !(Number(page.status?.dup_files) > 0)) {
    selection.plan = null;
  } else {
    try {
      const plan = await page.api.post('/api/duplicates/plan', { ids: null, except: [...selection.unticked] });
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
  if (!plan) return setText(line, '');
  setText(line, t('dups.selection', { n: formatNumber(plan.files), size: formatBytes(plan.freed) }));
}
