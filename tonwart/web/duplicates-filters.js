// The filter bar above a group list: the kind of group (duplicates only), a text in artist, title or
// path, a folder below the library folder, and the order (which the column headers set too). The
// server filters and sorts; the bar only builds the query and says when it changed. Typing waits a
// moment before the list is asked anew.

import { t } from './i18n.js';
import { page, $, el, setText } from './ui.js';

const KINDS = {
  '': () => t('filter.all'),
  exact: () => t('kind.exact'),
  fingerprint: () => t('kind.fingerprint'),
  name: () => t('kind.name'),
};
const SORTS = {
  id: () => t('groups.sort.id'),
  title: () => t('groups.sort.title'),
  path: () => t('groups.sort.path'),
  size: () => t('groups.sort.size'),
  members: () => t('groups.sort.members'),
  kind: () => t('groups.sort.kind'),
};
const LABELS = {
  kind: () => t('groups.filter.kind'),
  search: () => t('groups.filter.search'),
  folder: () => t('groups.filter.folder'),
  sort: () => t('groups.filter.sort'),
  order: () => t('groups.filter.order'),
};
const TYPING_MS = 250;

// `prefix` names the elements ('dups' or 'versions'); `withKind` adds the kind choice.
export function createGroupFilters(prefix, { withKind, onChange }) {
  const bar = { prefix, withKind, onChange, timer: 0, labels: [] };
  const field = (name, control, grow) => {
    const id = `${prefix}-filter-${name}`;
    control.id = id;
    const label = el('label', { for: id });
    bar.labels.push([label, LABELS[name]]);
    return el('div', { className: grow ? 'filter grow' : 'filter' }, label, control);
  };
  bar.kind = el('select', {}, ...Object.keys(KINDS).map((k) => el('option', { value: k })));
  bar.search = el('input', { type: 'search', spellcheck: 'false', autocomplete: 'off' });
  bar.folder = el('input', { type: 'search', spellcheck: 'false', autocomplete: 'off' });
  bar.sort = el('select', {}, ...Object.keys(SORTS).map((s) => el('option', { value: s })));
  bar.order = el('select', {}, el('option', { value: '' }), el('option', { value: 'desc' }));
  $(`${prefix}-filters`).replaceChildren(
    withKind ? field('kind', bar.kind) : null,
    field('search', bar.search, true),
    field('folder', bar.folder, true),
    field('sort', bar.sort),
    field('order', bar.order),
  );
  for (const select of [bar.kind, bar.sort, bar.order]) select.addEventListener('change', () => changed(bar));
  for (const input of [bar.search, bar.folder]) {
    input.addEventListener('input', () => {
      clearTimeout(bar.timer);
      bar.timer = setTimeout(() => changed(bar), TYPING_MS);
    });
  }
  render(bar);
  return {
    query: () => query(bar),
    body: () => body(bar),
    active: () => active(bar),
    render: () => render(bar),
    order: () => ({ sort: bar.sort.value, descending: bar.order.value === 'desc' }),
    setOrder: ({ sort, descending }) => {
      bar.sort.value = sort;
      bar.order.value = descending ? 'desc' : '';
      changed(bar);
    },
  };
}

function changed(bar) {
  clearTimeout(bar.timer);
  bar.onChange();
}

// A folder as typed: below the library folder unless it is a whole path.
function folderPath(text) {
  const typed = text.trim().replace(/^\.\/+/, '');
  if (!typed || typed.startsWith('/')) return typed;
  const root = String(page.status?.root ?? '').replace(/\/+$/, '');
  return root ? `${root}/${typed}` : typed;
}

// Whether any filter narrows the list (the order does not).
function active(bar) {
  return Boolean((bar.withKind && bar.kind.value) || bar.search.value.trim() || bar.folder.value.trim());
}

// The filters as query parameters, starting with "&".
function query(bar) {
  const params = new URLSearchParams();
  if (bar.withKind && bar.kind.value) params.set('group_kind', bar.kind.value);
  if (bar.search.value.trim()) params.set('search', bar.search.value.trim());
  const folder = folderPath(bar.folder.value);
  if (folder) params.set('folder', folder);
  params.set('sort', bar.sort.value);
  if (bar.order.value) params.set('order', bar.order.value);
  return `&${params}`;
}

// The filters as the actions' requests send them: which groups they act on (the order does not
// matter there).
function body(bar) {
  return {
    group_kind: bar.withKind ? bar.kind.value : '',
    search: bar.search.value.trim(),
    folder: folderPath(bar.folder.value),
  };
}

function render(bar) {
  for (const [label, text] of bar.labels) setText(label, text());
  for (const option of bar.kind.options) setText(option, KINDS[option.value]());
  for (const option of bar.sort.options) setText(option, SORTS[option.value]());
  setText(bar.order.options[0], t('groups.order.asc'));
  setText(bar.order.options[1], t('groups.order.desc'));
  bar.search.placeholder = t('groups.filter.search_placeholder');
  bar.folder.placeholder = t('groups.filter.folder_placeholder');
}
