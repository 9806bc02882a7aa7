// Column headers that sort a list: a click sorts by the column, a second click on the same one turns
// the order. The sorted column shows an arrow and tells screen readers its order (aria-sort).

import { t } from './i18n.js';
import { el } from './ui.js';

// `order` is the list's order now ({ sort, descending }); `onSort(order)` asks for the new one.
export function sortHeader({ text, sort, order, onSort, className }) {
  const sorted = order.sort === sort;
  const next = { sort, descending: sorted ? !order.descending : false };
  return el(
    'th',
    { scope: 'col', className, 'aria-sort': sorted ? (order.descending ? 'descending' : 'ascending') : null },
    el(
      'button',
      {
        type: 'button',
        className: 'sort-button',
        title: t('sort.by', { column: text }),
        dataset: { sort },
        onclick: () => onSort(next),
      },
      el('span', { text }),
      el('span', { className: 'sort-arrow', 'aria-hidden': 'true', text: sorted ? (order.descending ? '▼' : '▲') : '' }),
    ),
  );
}
