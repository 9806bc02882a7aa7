// The list of groups for duplicates and for versions: the filter bar, one card per group with a table
// of its files, the summary above and the pager below. The server filters, sorts and pages: the list
// asks only for the page it shows. Which files are chosen is the selection's business; the first cell
// of a duplicate's row is its box. A row's parts are drawn by duplicates-member.js.

import { t, formatNumber } from './i18n.js';
import { page, $, el, setText, reportFailure, createPager, showMessage, fileName, requestButton } from './ui.js';
import { stopPlaying } from './player.js';
import { createGroupFilters } from './duplicates-filters.js';
import { memberRow } from './duplicates-member.js';
import { sortHeader } from './sort-headers.js';

const PAGE_SIZE = 20;

function kindBadge(kind) {
  switch (kind) {
    case 'exact': return t('kind.exact');
    case 'fingerprint': return t('kind.fingerprint');
    case 'name': return t('kind.name');
    case 'similar': return t('kind.similar');
    default: return kind;
  }
}

function kindExplanation(kind) {
  switch (kind) {
    case 'exact': return t('kind.exact.text');
    case 'fingerprint': return t('kind.fingerprint.text');
    case 'name': return t('kind.name.text');
    case 'similar': return t('kind.similar.text');
    default: return '';
  }
}

// ---- one group ---------------------------------------------------------------------------------

// The columns have fixed widths so that they line up from one group to the next.
function columns(movable) {
  return el(
    'colgroup',
    {},
    movable ? el('col', { className: 'col-check' }) : null,
    el('col', { className: 'col-file' }),
    el('col', { className: 'col-format' }),
    el('col', { className: 'col-duration' }),
    el('col', { className: 'col-size' }),
    el('col', { className: 'col-actions' }),
  );
}

// The file and size headers sort the groups (by the first file's path, by the size of the
// duplicates), as the order in the filter bar does.
function headRow(movable, sorting) {
  const header = (text, sort, className) => sortHeader({ text, sort, className, ...sorting });
  return el(
    'tr',
    {},
    movable ? el('th', { scope: 'col', className: 'check' }, el('span', { className: 'visually-hidden', text: t('dups.col.move') })) : null,
    header(t('dups.col.file'), 'path'),
    el('th', { scope: 'col', text: t('dups.col.format') }),
    el('th', { scope: 'col', className: 'numeric', text: t('dups.col.duration') }),
    header(t('dups.col.size'), 'size', 'numeric'),
    el('th', { scope: 'col' }, el('span', { className: 'visually-hidden', text: t('dups.col.actions') })),
  );
}

// A group's card: its kind, a title from its first file, why its files are together, and their table.
// `apart` (duplicate groups only) says its files are no duplicates of each other; `sorting` makes the
// column headers sort the list.
function groupCard(group, movable, rows, { sorting, apart, message }) {
  const first = group.members[0] ?? {};
  const title = [first.artist, first.title].filter(Boolean).join(' – ') || fileName(first.path);
  return el(
    'article',
    { className: 'group', dataset: { groupId: String(group.id), kind: group.kind }, 'aria-label': title },
    el(
      'header',
      { className: 'group-head' },
      el('span', { className: `badge kind-${group.kind}`, text: kindBadge(group.kind) }),
      el('h3', { className: 'group-title', text: title }),
      group.user_choice ? el('span', { className: 'badge user-choice', text: t('dups.user_choice') }) : null,
      apart ? apartButton(apart, message) : null,
      el('p', { className: 'group-explain', text: kindExplanation(group.kind) }),
    ),
    el('table', { className: 'members' }, columns(movable), el('thead', {}, headRow(movable, sorting)), el('tbody', {}, rows)),
  );
}

function apartButton(apart, messageEl) {
  const button = requestButton({
    text: t('dups.apart'),
    label: t('dups.apart_label'),
    className: 'quiet apart-group',
    request: apart,
    messageEl,
  });
  button.disabled = Boolean(page.status?.job?.running);
  return button;
}

// ---- the list ----------------------------------------------------------------------------------
// The functions below share one record: the list's elements, the groups shown and the hooks.

// `family` is 'dups' (kinds exact, fingerprint, name) or 'similar' (version groups); `ids` names the
// view's elements. For the duplicates, `hooks` connect the list to the rest of the view:
//   control(member, label)  the first cell's content for a file marked as a duplicate; label names it
//                           for screen readers
//   drawn()                 the list was drawn (the selection and the buttons catch up)
//   rolesChanged()          the user chose another file to keep
//   refiltered()            the filters changed: other groups are shown
// Failures to load, and those of a row's own buttons, are said in `message`.
export function createGroupsTable(family, ids, message, hooks = {}) {
  const table = {
    movable: family === 'dups',
    message,
    hooks,
    dom: { list: $(ids.list), empty: $(ids.empty), summary: $(ids.summary) },
    data: null, // the shown page: {total, groups}
    loading: 0,
  };
  table.pager = createPager($(ids.pager), {
    onChange: () => load(table),
    range: ({ from, to, total }) => t('pager.groups', { from, to, total }),
  });
  table.pager.state.limit = PAGE_SIZE;
  table.filters = createGroupFilters(table.movable ? 'dups' : 'versions', {
    withKind: table.movable,
    onChange: () => {
      table.pager.reset();
      load(table);
      table.hooks.refiltered?.();
    },
  });
  return {
    load: () => load(table),
    render: () => render(table),
    filtered: () => table.filters.active(),
    filters: () => table.filters.body(),
  };
}

async function load(table) {
  const { movable, pager } = table;
  const ticket = ++table.loading;
  const family = movable ? '' : '&kind=similar';
  try {
    const shown = await page.api.get(
      `/api/duplicates?offset=${pager.state.offset}&limit=${pager.state.limit}${family}${table.filters.query()}`);
    if (ticket !== table.loading) return;
    table.data = shown;
    pager.state.total = Number(shown?.total) || 0;
    if (pager.clamp()) return load(table);
    render(table);
  } catch (err) {
    if (ticket === table.loading) reportFailure(err, table.message);
  }
}

function renderSummary({ movable, dom, data, filters }) {
  const status = page.status ?? {};
  if (movable) {
    const groups = formatNumber(status.dup_groups ?? data?.total ?? 0);
    setText(dom.summary, t('dups.summary', { groups, files: formatNumber(status.dup_files ?? 0) }));
  } else {
    setText(dom.summary, t('versions.summary', { groups: formatNumber(data?.total ?? 0) }));
  }
  if (filters.active()) dom.summary.append(` · ${t('groups.filtered', { n: formatNumber(data?.total ?? 0) })}`);
}

// The user says the files of `group` (or `member` against the others) are no duplicates.
async function setApart(table, group, member) {
  await page.api.post('/api/duplicates/apart', { group_id: group.id, file_id: member?.id ?? null });
  await Promise.all([load(table), table.hooks.rolesChanged?.()]);
  page.afterAction?.();
  showMessage(table.message, () => t('dups.apart_done'), 'success');
}

// The user makes `member` the file to keep of its group.
async function keep(table, group, member) {
  await page.api.post('/api/duplicates/keep', { group_id: group.id, file_id: member.id });
  await Promise.all([load(table), table.hooks.rolesChanged?.()]);
  showMessage(table.message, () => t('dups.kept', { file: fileName(member.path) }), 'success');
}

function card(table, group) {
  const { movable, hooks, message } = table;
  // Duplicates in the order of their rank, so that each says why it falls behind the one above.
  const members = movable ? [...group.members].sort((a, b) => (a.rank ?? 0) - (b.rank ?? 0)) : group.members;
  const rows = members.map((member) => memberRow(member, {
    kind: group.kind,
    control: movable && member.role === 'dup' && !member.outside
      ? hooks.control(member, t('dups.choose_label', { file: fileName(member.path) }))
      : movable ? null : undefined,
    keep: movable ? (m) => keep(table, group, m) : null,
    apart: movable ? (m) => setApart(table, group, m) : null,
    messageEl: message,
  }));
  const sorting = { order: table.filters.order(), onSort: (order) => table.filters.setOrder(order) };
  return groupCard(group, movable, rows, { sorting, apart: movable ? () => setApart(table, group) : null, message });
}

function render(table) {
  const { movable, dom, data, pager } = table;
  const shown = data?.groups ?? [];
  stopPlaying();
  table.filters.render();
  renderSummary(table);
  dom.list.replaceChildren(...shown.map((group) => card(table, group)));
  dom.empty.hidden = !data || shown.length > 0;
  const none = table.filters.active() ? t('groups.none_match') : movable ? t('dups.empty') : t('versions.empty');
  setText(dom.empty, none);
  pager.state.shown = shown.length;
  pager.render();
  table.hooks.drawn?.();
}
