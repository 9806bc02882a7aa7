// The proposals table: the filters above it, one page of rows, the count chips and the pager. It loads
// the page that the filters, the column headers (the order) and the pager ask for; which rows are
// chosen is the selection's business, and the first cell of each row is the control the selection
// hands in.

import { t, formatNumber } from './i18n.js';
import { page, $, el, setText, reportFailure, createPager, shownPath, fileName } from './ui.js';
import { playButton } from './player.js';
import { sortHeader } from './sort-headers.js';

const PAGE_SIZE = 50;
const SEARCH_DELAY_MS = 250;
const CONFIDENCES = ['green', 'yellow', 'red'];

export function fieldText(field) {
  switch (field) {
    case 'genre': return t('field.genre');
    case 'year': return t('field.year');
    case 'comment': return t('field.comment');
    default: return field;
  }
}

function confidenceText(confidence) {
  switch (confidence) {
    case 'green': return t('confidence.green');
    case 'yellow': return t('confidence.yellow');
    case 'red': return t('confidence.red');
    default: return confidence;
  }
}

function sourceText(source) {
  switch (source) {
    case 'acoustid': return t('source.acoustid');
    case 'suche': return t('source.suche');
    case 'musicbrainz': return t('source.musicbrainz');
    case 'whisper': return t('source.whisper');
    default: return source ?? '';
  }
}

// The note says how many votes stand behind a genre, or how sure the speech model was.
function noteText(row) {
  const note = row.note ?? '';
  if (row.field === 'genre' && /^\d+$/.test(note)) return t('note.votes', { n: formatNumber(note) });
  if (row.source === 'whisper' && /^\d+ %$/.test(note)) return t('note.probability', { p: note });
  return note;
}

// The listing does not give a total; with only a colour filter, the colour's count is the total,
// otherwise one row more than a page tells whether another page follows.
function knownTotal(f, counts) {
  if (f.field || f.search) return null;
  if (f.confidence) return Number(counts[f.confidence]) || 0;
  return CONFIDENCES.reduce((sum, c) => sum + (Number(counts[c]) || 0), 0);
}

// ---- one row -----------------------------------------------------------------------------------

function fileCell(p) {
  const who = [p.artist, p.title].filter(Boolean).join(' – ');
  return el(
    'td',
    { className: 'file' },
    el('div', { className: 'file-line' },
      el('span', { className: 'file-name', text: fileName(p.path), title: p.path }),
      playButton({ id: p.file_id, path: p.path })),
    who ? el('div', { className: 'tags', text: who, title: who }) : null,
    el('div', { className: 'path', text: shownPath(p.path), title: p.path }),
  );
}

// A proposal's change as the old value (or "leer"), an arrow and the new value.
export function changeParts(p) {
  const old = p.old === null || p.old === undefined || p.old === '' ? null : String(p.old);
  return [
    old === null ? el('span', { className: 'old none', text: t('proposals.empty_value') }) : el('span', { className: 'old', text: old }),
    el('span', { className: 'arrow', 'aria-hidden': 'true', text: '→' }),
    el('span', { className: 'visually-hidden', text: t('proposals.becomes') }),
    el('span', { className: 'new', text: String(p.new ?? '') }),
  ];
}

function changeCell(p) {
  return el('td', { className: 'change' }, changeParts(p));
}

function sourceCell(p) {
  return el(
    'td',
    { className: 'source' },
    el('div', { text: sourceText(p.source) }),
    p.note ? el('div', { className: 'note', text: noteText(p) }) : null,
  );
}

// One proposal; `control` fills the first cell (the selection's box).
function proposalRow(p, control) {
  return el(
    'tr',
    { dataset: { confidence: p.confidence, field: p.field } },
    el('td', { className: 'check' }, control),
    fileCell(p),
    el('td', { text: fieldText(p.field) }),
    changeCell(p),
    el('td', {}, el('span', { className: `confidence dot ${p.confidence}`, text: confidenceText(p.confidence) })),
    sourceCell(p),
  );
}

// The columns after the box, each with the order its header asks the program for.
const COLUMNS = [
  { sort: 'path', text: () => t('proposals.col.file') },
  { sort: 'field', text: () => t('proposals.col.field') },
  { sort: 'new', text: () => t('proposals.col.change') },
  { sort: 'confidence', text: () => t('proposals.col.confidence') },
  { sort: 'source', text: () => t('proposals.col.source') },
];

// ---- the table ---------------------------------------------------------------------------------
// The functions below share one record: the table's elements, the rows shown and the hooks.

// `hooks` connect the table to the rest of the view:
//   control(p, label)  the first cell's content for proposal p; label names the row for screen readers
//   refiltered()       a filter changed; the list starts again from its first page
//   drawn()            the table was drawn (the selection and the buttons catch up)
// Failures to load are said in `message`.
export function createProposalsTable(message, hooks) {
  const table = {
    message,
    hooks,
    dom: { body: $('proposals-body'), table: $('proposals-table'), empty: $('proposals-empty') },
    filter: { confidence: $('filter-confidence'), field: $('filter-field'), search: $('filter-search') },
    list: { rows: [], counts: {}, loaded: false, loading: 0 },
    order: { sort: 'path', descending: false }, // the header clicked last; a choice stays as it was
  };
  table.pager = createPager($('proposals-pager'), {
    onChange: () => load(table),
    range: ({ from, to, total }) =>
      total === null ? t('pager.rows_open', { from, to }) : t('pager.rows', { from, to, total }),
  });
  table.pager.state.limit = PAGE_SIZE;
  listenToFilters(table);
  return {
    load: () => load(table),
    render: () => render(table),
    rows: () => table.list.rows,
    counts: () => counts(table),
    filtered: () => {
      const f = filters(table);
      return Boolean(f.confidence || f.field || f.search);
    },
  };
}

const filters = ({ filter }) => ({
  confidence: filter.confidence.value, field: filter.field.value, search: filter.search.value.trim(),
});

// Until the list has come, the counts of the last status stand in.
const counts = ({ list }) => (list.loaded ? list.counts : page.status?.proposals ?? {});

async function load(table) {
  const { list, pager } = table;
  const ticket = ++list.loading;
  const f = filters(table);
  const query = new URLSearchParams({
    confidence: f.confidence,
    field: f.field,
    search: f.search,
    offset: String(pager.state.offset),
    limit: String(pager.state.limit + 1),
    sort: table.order.sort,
    order: table.order.descending ? 'desc' : 'asc',
  });
  try {
    const answer = await page.api.get(`/api/proposals?${query}`);
    if (ticket !== list.loading) return;
    const rows = answer?.rows ?? [];
    list.counts = answer?.counts ?? {};
    pager.state.more = rows.length > pager.state.limit;
    list.rows = rows.slice(0, pager.state.limit);
    pager.state.total = knownTotal(f, list.counts);
    if (list.rows.length === 0 && pager.state.offset > 0) {
      pager.state.offset = Math.max(0, pager.state.offset - pager.state.limit);
      return load(table);
    }
    list.loaded = true;
    render(table);
  } catch (err) {
    if (ticket === list.loading) reportFailure(err, table.message);
  }
}

function renderCounts(table) {
  for (const confidence of CONFIDENCES) {
    const chip = document.querySelector(`.chip[data-confidence="${confidence}"]`);
    const n = Number(counts(table)[confidence]) || 0;
    setText(chip.querySelector('.chip-count'), formatNumber(n));
    chip.setAttribute('aria-pressed', String(table.filter.confidence.value === confidence));
  }
}

function rowControl(table, p) {
  return table.hooks.control(p, t('proposals.choose_label', { field: fieldText(p.field), file: fileName(p.path) }));
}

// The header row: the page's box, then a sorting header for each column.
function renderHead(table) {
  const row = table.dom.table.tHead.rows[0];
  const onSort = (order) => {
    table.order = order;
    table.pager.reset();
    load(table);
  };
  row.replaceChildren(row.cells[0],
    ...COLUMNS.map((c) => sortHeader({ text: c.text(), sort: c.sort, order: table.order, onSort })));
}

function render(table) {
  const { dom, filter, list, pager } = table;
  renderHead(table);
  renderCounts(table);
  dom.body.replaceChildren(...list.rows.map((p) => proposalRow(p, rowControl(table, p))));
  const anyFilter = Boolean(filter.confidence.value || filter.field.value || filter.search.value.trim());
  dom.table.hidden = list.rows.length === 0;
  dom.empty.hidden = !list.loaded || list.rows.length > 0;
  setText(dom.empty, anyFilter ? t('proposals.none_match') : t('proposals.none'));
  pager.state.shown = list.rows.length;
  pager.render();
  table.hooks.drawn();
}

function refilter(table) {
  table.pager.reset();
  table.hooks.refiltered();
  load(table);
}

// The selects and the search box filter; a count chip sets the colour filter, or clears it again.
function listenToFilters(table) {
  const { filter } = table;
  filter.confidence.addEventListener('change', () => refilter(table));
  filter.field.addEventListener('change', () => refilter(table));
  let searchTimer = 0;
  filter.search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => refilter(table), SEARCH_DELAY_MS);
  });
  for (const chip of document.querySelectorAll('.chip[data-confidence]')) {
    chip.addEventListener('click', () => {
      const confidence = chip.dataset.confidence;
      filter.confidence.value = filter.confidence.value === confidence ? '' : confidence;
      refilter(table);
    });
  }
}
