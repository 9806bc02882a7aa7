// The list of groups for duplicates and for versions: one card per group with a table of its files,
// the summary above and the pager below. It loads the page of groups the pager asks for, and for the
// duplicates every group as well (the choice and "move all" reach past the shown page). Which files
// are chosen is the selection's business; the first cell of a duplicate's row is its box.

import {
  t,
  formatNumber,
  formatBytes,
  formatDuration,
  formatBitrate,
} from './i18n.js';
import { page, $, el, setText, reportFailure, createPager, shownPath } from './ui.js';
import { playButton } from './player.js';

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

function roleText(role) {
  switch (role) {
    case 'keep': return t('role.keep');
    case 'dup': return t('role.dup');
    default: return t('role.similar');
  }
}

const fileName = (path) => String(path ?? '').split('/').pop();

// The files the grouping marked as duplicates, over every group: what "move all" moves.
export const markedDuplicates = (all) => (all?.groups ?? []).flatMap((g) => g.members).filter((m) => m.role === 'dup');

function tagLine(member) {
  const who = [member.artist, member.title].filter(Boolean).join(' – ');
  return [who, member.album].filter(Boolean).join(' · ');
}

// ---- one file ----------------------------------------------------------------------------------

// A reveal button: asks the program to show the file in the system's file manager.
function revealButton(path, messageEl) {
  return el('button', {
    type: 'button',
    className: 'button small quiet',
    text: t('dups.reveal'),
    'aria-label': t('dups.reveal_label', { file: fileName(path) }),
    title: t('dups.reveal_label', { file: fileName(path) }),
    onclick: async (event) => {
      const button = event.currentTarget;
      button.disabled = true;
      try {
        await page.api.post('/api/reveal', { path });
      } catch (err) {
        reportFailure(err, messageEl);
      } finally {
        button.disabled = false;
      }
    },
  });
}

function fileCell(member) {
  const role = el('span', { className: `role role-${member.role}`, text: roleText(member.role) });
  const tags = tagLine(member);
  return el(
    'td',
    { className: 'file' },
    el('div', { className: 'file-line' }, role, el('span', { className: 'file-name', text: fileName(member.path) })),
    el('div', { className: 'path', text: shownPath(member.path), title: member.path }),
    tags ? el('div', { className: 'tags', text: tags }) : null,
  );
}

function formatCell(member) {
  return el(
    'td',
    { className: 'format' },
    el('span', { className: 'fmt', text: String(member.fmt ?? '').toUpperCase() }),
    el('span', { className: 'bitrate numeric', text: formatBitrate(member.bitrate) }),
    member.lossless ? el('span', { className: 'lossless', text: t('dups.lossless') }) : null,
  );
}

// The row's own buttons, in its last cell.
function actionsCell(member, messageEl) {
  return el('td', { className: 'actions-cell' }, playButton(member), revealButton(member.path, messageEl));
}

// One file of a group; `control` fills the first cell (the selection's box), or there is no such cell.
function memberRow(member, control, messageEl) {
  return el(
    'tr',
    { className: member.role === 'keep' ? 'keep' : '', dataset: { role: member.role } },
    control ? el('td', { className: 'check' }, control) : null,
    fileCell(member),
    formatCell(member),
    el('td', { className: 'numeric', text: formatDuration(member.duration) }),
    el('td', { className: 'numeric', text: formatBytes(member.size) }),
    actionsCell(member, messageEl),
  );
}

// ---- one group ---------------------------------------------------------------------------------

function headRow(movable) {
  return el(
    'tr',
    {},
    movable ? el('th', { scope: 'col', className: 'check' }, el('span', { className: 'visually-hidden', text: t('dups.col.move') })) : null,
    el('th', { scope: 'col', text: t('dups.col.file') }),
    el('th', { scope: 'col', text: t('dups.col.format') }),
    el('th', { scope: 'col', className: 'numeric', text: t('dups.col.duration') }),
    el('th', { scope: 'col', className: 'numeric', text: t('dups.col.size') }),
    el('th', { scope: 'col' }, el('span', { className: 'visually-hidden', text: t('dups.col.actions') })),
  );
}

// A group's card: its kind, a title from its first file, and the table of its files.
function groupCard(group, head, rows) {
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
      el('p', { className: 'group-explain', text: kindExplanation(group.kind) }),
    ),
    el('table', { className: 'members' }, el('thead', {}, head), el('tbody', {}, rows)),
  );
}

// ---- the list ----------------------------------------------------------------------------------
// The functions below share one record: the list's elements, the groups shown and the hooks.

// `family` is 'dups' (kinds exact, fingerprint, name) or 'similar' (version groups); `ids` names the
// view's elements. For the duplicates, `hooks` connect the list to the rest of the view:
//   control(member, label)  the first cell's content for a file; label names it for screen readers
//   shown(all)              every group has come anew, before the page is drawn
//   drawn()                 the list was drawn (the selection and the buttons catch up)
// Failures to load, and those of a row's own buttons, are said in `message`.
export function createGroupsTable(family, ids, message, hooks = {}) {
  const table = {
    movable: family === 'dups',
    message,
    hooks,
    dom: { list: $(ids.list), empty: $(ids.empty), summary: $(ids.summary) },
    data: null, // the shown page: {total, groups}
    all: null, // every group of the family; duplicates only
    loading: 0,
  };
  table.pager = createPager($(ids.pager), {
    onChange: () => load(table),
    range: ({ from, to, total }) => t('pager.groups', { from, to, total }),
  });
  table.pager.state.limit = PAGE_SIZE;
  return { load: () => load(table), render: () => render(table), all: () => table.all };
}

async function load(table) {
  const { movable, pager } = table;
  const ticket = ++table.loading;
  const kind = movable ? '' : '&kind=similar';
  try {
    const requests = [page.api.get(`/api/duplicates?offset=${pager.state.offset}&limit=${pager.state.limit}${kind}`)];
    if (movable) requests.push(page.api.get('/api/duplicates?offset=0&limit=-1'));
    const [shown, all] = await Promise.all(requests);
    if (ticket !== table.loading) return;
    table.data = shown;
    pager.state.total = Number(shown?.total) || 0;
    if (pager.clamp()) return load(table);
    if (movable) {
      table.all = all;
      table.hooks.shown(all);
    }
    render(table);
  } catch (err) {
    if (ticket === table.loading) reportFailure(err, table.message);
  }
}

function renderSummary({ movable, dom, all }, total) {
  if (movable) {
    const files = markedDuplicates(all).length;
    setText(dom.summary, t('dups.summary', { groups: formatNumber(total), files: formatNumber(files) }));
  } else {
    setText(dom.summary, t('versions.summary', { groups: formatNumber(total) }));
  }
}

function card(table, group) {
  const { movable, hooks, message } = table;
  const control = (member) =>
    (movable ? hooks.control(member, t('dups.choose_label', { file: fileName(member.path) })) : null);
  return groupCard(group, headRow(movable), group.members.map((member) => memberRow(member, control(member), message)));
}

function render(table) {
  const { movable, dom, data, pager } = table;
  const shown = data?.groups ?? [];
  renderSummary(table, Number(data?.total) || 0);
  dom.list.replaceChildren(...shown.map((group) => card(table, group)));
  dom.empty.hidden = !data || shown.length > 0;
  setText(dom.empty, movable ? t('dups.empty') : t('versions.empty'));
  pager.state.shown = shown.length;
  pager.render();
  table.hooks.drawn?.();
}
