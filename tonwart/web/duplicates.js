// The two group lists: duplicate groups (files that hold the same recording; the user picks which to
// move into the library's Duplikate folder) and version groups (live takes, remixes, edits of one song;
// shown for information only, never offered for moving).

import {
  t,
  formatNumber,
  formatBytes,
  formatDuration,
  formatBitrate,
} from './i18n.js';
import {
  page,
  $,
  el,
  setText,
  showMessage,
  clearMessage,
  reportFailure,
  runAction,
  jobRunning,
  createPager,
  shownPath,
} from './ui.js';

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

// The answer of a move: how many went, and (when any) how many were left alone or failed.
function movedMessage(answer) {
  const n = formatNumber(answer?.moved ?? 0);
  const skipped = Number(answer?.skipped ?? 0);
  const failed = Number(answer?.failed ?? 0);
  if (!skipped && !failed) return () => t('dups.moved', { n });
  return () => t('dups.moved_partly', { n, skipped: formatNumber(skipped), failed: formatNumber(failed) });
}

function tagLine(member) {
  const who = [member.artist, member.title].filter(Boolean).join(' – ');
  return [who, member.album].filter(Boolean).join(' · ');
}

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

// `family` is 'dups' (kinds exact, fingerprint, name) or 'similar' (version groups).
export function createGroupsView(family, ids) {
  const movable = family === 'dups';
  const list = $(ids.list);
  const empty = $(ids.empty);
  const summary = $(ids.summary);
  const message = $(ids.message);
  const pager = createPager($(ids.pager), {
    onChange: () => load(),
    range: ({ from, to, total }) => t('pager.groups', { from, to, total }),
  });
  pager.state.limit = PAGE_SIZE;

  const view = {
    data: null, // the shown page: {total, groups}
    all: null, // every group of the family (for the chosen files' size); duplicates only
    chosen: new Map(), // file id -> the user's own choice; files not in it follow their role
    loading: 0,
    load,
    render,
    renderTexts: render,
  };

  const isChosen = (member) => (view.chosen.has(member.id) ? view.chosen.get(member.id) : member.role === 'dup');

  function chosenFiles() {
    const files = [];
    for (const group of view.all?.groups ?? []) {
      for (const member of group.members) if (isChosen(member)) files.push(member);
    }
    return files;
  }

  async function load() {
    const ticket = ++view.loading;
    const kind = movable ? '' : '&kind=similar';
    try {
      const requests = [page.api.get(`/api/duplicates?offset=${pager.state.offset}&limit=${pager.state.limit}${kind}`)];
      if (movable) requests.push(page.api.get('/api/duplicates?offset=0&limit=-1'));
      const [shown, all] = await Promise.all(requests);
      if (ticket !== view.loading) return;
      view.data = shown;
      pager.state.total = Number(shown?.total) || 0;
      if (pager.clamp()) return load();
      if (movable) {
        view.all = all;
        // Choices of files that are gone (moved, or grouped differently) no longer count.
        const present = new Set(all.groups.flatMap((g) => g.members.map((m) => m.id)));
        for (const id of view.chosen.keys()) if (!present.has(id)) view.chosen.delete(id);
      }
      render();
    } catch (err) {
      if (ticket === view.loading) reportFailure(err, message);
    }
  }

  function memberRow(group, member) {
    const checkbox = movable
      ? el('input', {
        type: 'checkbox',
        checked: isChosen(member),
        'aria-label': t('dups.choose_label', { file: fileName(member.path) }),
        dataset: { fileId: String(member.id) },
        onchange: (event) => {
          view.chosen.set(member.id, event.currentTarget.checked);
          renderSelection();
        },
      })
      : null;
    const role = el('span', { className: `role role-${member.role}`, text: roleText(member.role) });
    const tags = tagLine(member);
    return el(
      'tr',
      { className: member.role === 'keep' ? 'keep' : '', dataset: { role: member.role } },
      movable ? el('td', { className: 'check' }, checkbox) : null,
      el(
        'td',
        { className: 'file' },
        el('div', { className: 'file-line' }, role, el('span', { className: 'file-name', text: fileName(member.path) })),
        el('div', { className: 'path', text: shownPath(member.path), title: member.path }),
        tags ? el('div', { className: 'tags', text: tags }) : null,
      ),
      el(
        'td',
        { className: 'format' },
        el('span', { className: 'fmt', text: String(member.fmt ?? '').toUpperCase() }),
        el('span', { className: 'bitrate numeric', text: formatBitrate(member.bitrate) }),
        member.lossless ? el('span', { className: 'lossless', text: t('dups.lossless') }) : null,
      ),
      el('td', { className: 'numeric', text: formatDuration(member.duration) }),
      el('td', { className: 'numeric', text: formatBytes(member.size) }),
      el('td', { className: 'actions-cell' }, revealButton(member.path, message)),
    );
  }

  function groupCard(group) {
    const first = group.members[0] ?? {};
    const title = [first.artist, first.title].filter(Boolean).join(' – ') || fileName(first.path);
    const head = el(
      'tr',
      {},
      movable ? el('th', { scope: 'col', className: 'check' }, el('span', { className: 'visually-hidden', text: t('dups.col.move') })) : null,
      el('th', { scope: 'col', text: t('dups.col.file') }),
      el('th', { scope: 'col', text: t('dups.col.format') }),
      el('th', { scope: 'col', className: 'numeric', text: t('dups.col.duration') }),
      el('th', { scope: 'col', className: 'numeric', text: t('dups.col.size') }),
      el('th', { scope: 'col' }, el('span', { className: 'visually-hidden', text: t('dups.col.actions') })),
    );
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
      el(
        'table',
        { className: 'members' },
        el('thead', {}, head),
        el('tbody', {}, group.members.map((member) => memberRow(group, member))),
      ),
    );
  }

  function renderSelection() {
    if (!movable) return;
    const files = chosenFiles();
    const bytes = files.reduce((sum, m) => sum + (Number(m.size) || 0), 0);
    setText($('dups-selection'), t('dups.selection', { n: formatNumber(files.length), size: formatBytes(bytes) }));
    renderButtons();
  }

  function renderButtons() {
    if (!movable) return;
    const running = jobRunning();
    const allDups = (view.all?.groups ?? []).flatMap((g) => g.members).filter((m) => m.role === 'dup');
    $('dups-move-chosen').disabled = running || chosenFiles().length === 0;
    $('dups-move-all').disabled = running || allDups.length === 0;
    $('dups-undo').disabled = running || !(Number(page.status?.moved) > 0);
    $('dups-busy').hidden = !running;
  }

  function render() {
    const data = view.data;
    const groups = data?.groups ?? [];
    const total = Number(data?.total) || 0;
    if (movable) {
      const files = (view.all?.groups ?? []).flatMap((g) => g.members).filter((m) => m.role === 'dup').length;
      setText(summary, t('dups.summary', { groups: formatNumber(total), files: formatNumber(files) }));
    } else {
      setText(summary, t('versions.summary', { groups: formatNumber(total) }));
    }
    list.replaceChildren(...groups.map(groupCard));
    empty.hidden = !data || groups.length > 0;
    setText(empty, movable ? t('dups.empty') : t('versions.empty'));
    pager.state.shown = groups.length;
    pager.render();
    renderSelection();
  }

  if (movable) {
    const chosenButton = $('dups-move-chosen');
    const allButton = $('dups-move-all');
    const undoButton = $('dups-undo');
    const buttons = [chosenButton, allButton, undoButton];
    const after = async () => {
      view.chosen.clear();
      await load();
    };
    chosenButton.addEventListener('click', () => runAction(buttons, message, async () => {
      const ids = chosenFiles().map((m) => m.id);
      if (!ids.length) return () => t('dups.none_chosen');
      const answer = await page.api.post('/api/duplicates/move', { ids });
      await after();
      return movedMessage(answer);
    }));
    allButton.addEventListener('click', () => runAction(buttons, message, async () => {
      const answer = await page.api.post('/api/duplicates/move', { ids: null });
      await after();
      return movedMessage(answer);
    }));
    undoButton.addEventListener('click', () => runAction(buttons, message, async () => {
      const answer = await page.api.post('/api/duplicates/undo');
      const n = formatNumber(answer?.restored ?? 0);
      await after();
      return () => t('dups.restored', { n });
    }));
    view.renderButtons = renderButtons;
  } else {
    view.renderButtons = () => {};
  }
  view.clearMessage = () => clearMessage(message);
  view.showMessage = (render) => showMessage(message, render);
  return view;
}
