// The proposals: missing genres and years, and language labels for the comment, each with the colour of
// how sure Tonwart is. The user filters them, picks rows and writes them into the files, or writes all
// green ones at once; every written value can be put back.

import { t, formatNumber } from './i18n.js';
import {
  page, $, el, setText, clearMessage, reportFailure, runAction, jobRunning, createPager, shownPath,
} from './ui.js';

const PAGE_SIZE = 50;
const SEARCH_DELAY_MS = 250;
const CONFIDENCES = ['green', 'yellow', 'red'];

function fieldText(field) {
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

const fileName = (path) => String(path ?? '').split('/').pop();

export function createProposalsView() {
  const list = $('proposals-body');
  const table = $('proposals-table');
  const empty = $('proposals-empty');
  const message = $('proposals-message');
  const confidenceFilter = $('filter-confidence');
  const fieldFilter = $('filter-field');
  const searchFilter = $('filter-search');
  const selectAll = $('proposals-select-all');
  const applyChosen = $('proposals-apply-chosen');
  const applyGreen = $('proposals-apply-green');
  const undoButton = $('proposals-undo');
  const pager = createPager($('proposals-pager'), {
    onChange: () => load(),
    range: ({ from, to, total }) =>
      total === null ? t('pager.rows_open', { from, to }) : t('pager.rows', { from, to, total }),
  });
  pager.state.limit = PAGE_SIZE;

  const view = {
    rows: [],
    counts: {},
    loaded: false,
    chosen: new Set(), // proposal ids picked on the shown page
    loading: 0,
    load,
    render,
    renderTexts: render,
    renderButtons,
  };

  function filters() {
    return { confidence: confidenceFilter.value, field: fieldFilter.value, search: searchFilter.value.trim() };
  }

  // The listing does not give a total; with only a colour filter, the colour's count is the total,
  // otherwise one row more than a page tells whether another page follows.
  function knownTotal(f, counts) {
    if (f.field || f.search) return null;
    if (f.confidence) return Number(counts[f.confidence]) || 0;
    return CONFIDENCES.reduce((sum, c) => sum + (Number(counts[c]) || 0), 0);
  }

  async function load() {
    const ticket = ++view.loading;
    const f = filters();
    const query = new URLSearchParams({
      confidence: f.confidence,
      field: f.field,
      search: f.search,
      offset: String(pager.state.offset),
      limit: String(pager.state.limit + 1),
    });
    try {
      const answer = await page.api.get(`/api/proposals?${query}`);
      if (ticket !== view.loading) return;
      const rows = answer?.rows ?? [];
      view.counts = answer?.counts ?? {};
      pager.state.more = rows.length > pager.state.limit;
      view.rows = rows.slice(0, pager.state.limit);
      pager.state.total = knownTotal(f, view.counts);
      if (view.rows.length === 0 && pager.state.offset > 0) {
        pager.state.offset = Math.max(0, pager.state.offset - pager.state.limit);
        return load();
      }
      const present = new Set(view.rows.map((r) => r.id));
      for (const id of view.chosen) if (!present.has(id)) view.chosen.delete(id);
      view.loaded = true;
      render();
    } catch (err) {
      if (ticket === view.loading) reportFailure(err, message);
    }
  }

  function row(p) {
    const checkbox = el('input', {
      type: 'checkbox',
      checked: view.chosen.has(p.id),
      'aria-label': t('proposals.choose_label', { field: fieldText(p.field), file: fileName(p.path) }),
      dataset: { proposalId: String(p.id) },
      onchange: (event) => {
        if (event.currentTarget.checked) view.chosen.add(p.id);
        else view.chosen.delete(p.id);
        renderButtons();
      },
    });
    const who = [p.artist, p.title].filter(Boolean).join(' – ');
    const old = p.old === null || p.old === undefined || p.old === '' ? null : String(p.old);
    return el(
      'tr',
      { dataset: { confidence: p.confidence, field: p.field } },
      el('td', { className: 'check' }, checkbox),
      el(
        'td',
        { className: 'file' },
        el('div', { className: 'file-name', text: fileName(p.path), title: p.path }),
        who ? el('div', { className: 'tags', text: who, title: who }) : null,
        el('div', { className: 'path', text: shownPath(p.path), title: p.path }),
      ),
      el('td', { text: fieldText(p.field) }),
      el(
        'td',
        { className: 'change' },
        old === null ? el('span', { className: 'old none', text: t('proposals.empty_value') }) : el('span', { className: 'old', text: old }),
        el('span', { className: 'arrow', 'aria-hidden': 'true', text: '→' }),
        el('span', { className: 'visually-hidden', text: t('proposals.becomes') }),
        el('span', { className: 'new', text: String(p.new ?? '') }),
      ),
      el('td', {}, el('span', { className: `confidence dot ${p.confidence}`, text: confidenceText(p.confidence) })),
      el(
        'td',
        { className: 'source' },
        el('div', { text: sourceText(p.source) }),
        p.note ? el('div', { className: 'note', text: noteText(p) }) : null,
      ),
    );
  }

  // Until the list has come, the counts of the last status stand in.
  const currentCounts = () => (view.loaded ? view.counts : page.status?.proposals ?? {});

  function renderCounts() {
    for (const confidence of CONFIDENCES) {
      const chip = document.querySelector(`.chip[data-confidence="${confidence}"]`);
      const n = Number(currentCounts()[confidence]) || 0;
      setText(chip.querySelector('.chip-count'), formatNumber(n));
      chip.setAttribute('aria-pressed', String(confidenceFilter.value === confidence));
    }
  }

  function renderButtons() {
    const running = jobRunning();
    const green = Number(currentCounts().green) || 0;
    applyChosen.disabled = running || view.chosen.size === 0;
    setText(applyChosen, t('proposals.apply_chosen', { n: formatNumber(view.chosen.size) }));
    applyGreen.disabled = running || green === 0;
    setText(applyGreen, t('proposals.apply_green', { n: formatNumber(green) }));
    undoButton.disabled = running || !(Number(page.status?.applied) > 0);
    $('proposals-busy').hidden = !running;
    const onPage = view.rows.length;
    const picked = view.rows.filter((r) => view.chosen.has(r.id)).length;
    selectAll.checked = onPage > 0 && picked === onPage;
    selectAll.indeterminate = picked > 0 && picked < onPage;
    selectAll.disabled = onPage === 0;
  }

  function render() {
    renderCounts();
    list.replaceChildren(...view.rows.map(row));
    const anyFilter = Boolean(confidenceFilter.value || fieldFilter.value || searchFilter.value.trim());
    table.hidden = view.rows.length === 0;
    empty.hidden = !view.loaded || view.rows.length > 0;
    setText(empty, anyFilter ? t('proposals.none_match') : t('proposals.none'));
    pager.state.shown = view.rows.length;
    pager.render();
    renderButtons();
  }

  // ---- filters -----------------------------------------------------------------------------

  const refilter = () => {
    pager.reset();
    view.chosen.clear();
    load();
  };
  confidenceFilter.addEventListener('change', refilter);
  fieldFilter.addEventListener('change', refilter);
  let searchTimer = 0;
  searchFilter.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(refilter, SEARCH_DELAY_MS);
  });
  for (const chip of document.querySelectorAll('.chip[data-confidence]')) {
    chip.addEventListener('click', () => {
      const confidence = chip.dataset.confidence;
      confidenceFilter.value = confidenceFilter.value === confidence ? '' : confidence;
      refilter();
    });
  }
  selectAll.addEventListener('change', () => {
    for (const r of view.rows) {
      if (selectAll.checked) view.chosen.add(r.id);
      else view.chosen.delete(r.id);
    }
    render();
  });

  // ---- actions -----------------------------------------------------------------------------

  const buttons = [applyChosen, applyGreen, undoButton];
  const after = async () => {
    view.chosen.clear();
    await load();
  };
  applyChosen.addEventListener('click', () => runAction(buttons, message, async () => {
    const ids = [...view.chosen];
    const answer = await page.api.post('/api/proposals/apply', { ids, confidence: null });
    const n = formatNumber(answer?.written ?? 0);
    await after();
    return () => t('proposals.written', { n });
  }));
  applyGreen.addEventListener('click', () => runAction(buttons, message, async () => {
    const answer = await page.api.post('/api/proposals/apply', { ids: null, confidence: 'green' });
    const n = formatNumber(answer?.written ?? 0);
    await after();
    return () => t('proposals.written', { n });
  }));
  undoButton.addEventListener('click', () => runAction(buttons, message, async () => {
    const answer = await page.api.post('/api/proposals/undo');
    const n = formatNumber(answer?.restored ?? 0);
    await after();
    return () => t('proposals.restored', { n });
  }));

  view.clearMessage = () => clearMessage(message);
  return view;
}
