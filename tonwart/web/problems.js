// The problem files: those the scan could not read, and those that got no fingerprint, each with
// its cause in plain words, the program's own message as a detail, and a button that shows the file
// in the file manager. Reached from the counts in the overview.

import { t, formatNumber } from './i18n.js';
import { page, $, el, setText, reportFailure, createPager, shownPath, fileName, revealButton } from './ui.js';

const PAGE_SIZE = 50;
const KINDS = ['unreadable', 'unfingerprinted'];

// The cause in plain words; the program's own message stays available as the detail.
const CAUSES = {
  unsupported: () => t('problems.cause.unsupported'),
  missing: () => t('problems.cause.missing'),
  no_permission: () => t('problems.cause.no_permission'),
  folder_link: () => t('problems.cause.folder_link'),
  not_regular: () => t('problems.cause.not_regular'),
  link_replaced: () => t('problems.cause.link_replaced'),
  io: () => t('problems.cause.io'),
  other: () => t('problems.cause.other'),
  too_short: () => t('problems.cause.too_short'),
  no_audio: () => t('problems.cause.no_audio'),
  undecodable: () => t('problems.cause.undecodable'),
  tool_missing: () => t('problems.cause.tool_missing'),
  timeout: () => t('problems.cause.timeout'),
  failed: () => t('problems.cause.failed'),
  unknown: () => t('problems.cause.unknown'),
};

function causeText(cause) {
  return (Object.hasOwn(CAUSES, cause) ? CAUSES[cause] : CAUSES.other)();
}

function summaryText(kind, n) {
  return kind === 'unfingerprinted' ? t('problems.summary.unfingerprinted', { n }) : t('problems.summary.unreadable', { n });
}

function emptyText(kind) {
  return kind === 'unfingerprinted' ? t('problems.empty.unfingerprinted') : t('problems.empty.unreadable');
}

function problemRow(row, messageEl) {
  return el(
    'tr',
    { dataset: { cause: row.cause } },
    el(
      'td',
      { className: 'file' },
      el('div', { className: 'file-name', text: fileName(row.path), title: row.path }),
      el('div', { className: 'path', text: shownPath(row.path), title: row.path }),
    ),
    el(
      'td',
      { className: 'cause' },
      el('div', { className: 'cause-text', text: causeText(row.cause) }),
      row.detail
        ? el('details', { className: 'cause-detail' },
          el('summary', { text: t('problems.detail') }),
          el('code', { text: row.detail }))
        : null,
    ),
    el('td', { className: 'actions-cell' }, revealButton(row.path, messageEl)),
  );
}

export function createProblemsView() {
  const view = {
    kind: 'unreadable',
    data: null,
    loading: 0,
    message: $('problems-message'),
    dom: { body: $('problems-body'), table: $('problems-table'), empty: $('problems-empty'), summary: $('problems-summary') },
  };
  view.pager = createPager($('problems-pager'), {
    onChange: () => load(view),
    range: ({ from, to, total }) => t('pager.files', { from, to, total }),
  });
  view.pager.state.limit = PAGE_SIZE;
  for (const input of document.querySelectorAll('input[name="problems-kind"]')) {
    input.addEventListener('change', () => choose(view, input.value));
  }
  // The links in the overview say which list they open.
  for (const link of document.querySelectorAll('[data-problems-kind]')) {
    link.addEventListener('click', () => choose(view, link.dataset.problemsKind));
  }
  return { load: () => load(view), render: () => render(view), renderTexts: () => render(view) };
}

function choose(view, kind) {
  if (!KINDS.includes(kind) || kind === view.kind) return;
  view.kind = kind;
  view.data = null;
  view.pager.reset();
  for (const input of document.querySelectorAll('input[name="problems-kind"]')) input.checked = input.value === kind;
  render(view);
  load(view);
}

async function load(view) {
  const ticket = ++view.loading;
  const { pager } = view;
  try {
    const answer = await page.api.get(
      `/api/problems?kind=${view.kind}&offset=${pager.state.offset}&limit=${pager.state.limit}`);
    if (ticket !== view.loading) return;
    view.data = answer;
    pager.state.total = Number(answer?.total) || 0;
    if (pager.clamp()) return load(view);
    render(view);
  } catch (err) {
    if (ticket === view.loading) reportFailure(err, view.message);
  }
}

function render(view) {
  const { dom, data, pager, kind } = view;
  for (const input of document.querySelectorAll('input[name="problems-kind"]')) input.checked = input.value === kind;
  const rows = data?.rows ?? [];
  setText(dom.summary, data ? summaryText(kind, formatNumber(data.total)) : '');
  dom.body.replaceChildren(...rows.map((row) => problemRow(row, view.message)));
  dom.table.hidden = rows.length === 0;
  dom.empty.hidden = !data || rows.length > 0;
  setText(dom.empty, emptyText(kind));
  pager.state.shown = rows.length;
  pager.render();
}
