// One file of a group, as a table row: its role, name, path and tags; why it ranks where it does and
// what joins it to the group (same content, fingerprint likeness, name key, version marks, links);
// its format, length and size; and its own buttons (listen, show in the file manager, keep this one).

import { t, formatNumber, formatBytes, formatDuration, formatBitrate } from './i18n.js';
import { page, el, shownPath, fileName, requestButton, revealButton } from './ui.js';
import { playButton } from './player.js';

function roleText(role) {
  switch (role) {
    case 'keep': return t('role.keep');
    case 'dup': return t('role.dup');
    default: return t('role.similar');
  }
}

function tagLine(member) {
  const who = [member.artist, member.title].filter(Boolean).join(' – ');
  return [who, member.album].filter(Boolean).join(' · ');
}

// Why the file to keep leads, and why another file falls behind the one ranked above it.
const KEEP_REASONS = {
  lossless: () => t('rank.keep.lossless'),
  bitrate: () => t('rank.keep.bitrate'),
  tags: () => t('rank.keep.tags'),
  file: () => t('rank.keep.file'),
  size: () => t('rank.keep.size'),
  path: () => t('rank.keep.path'),
  tie: () => t('rank.keep.tie'),
  user: () => t('rank.keep.user'),
};
const OTHER_REASONS = {
  lossless: (v) => t('rank.other.lossless', v),
  bitrate: (v) => t('rank.other.bitrate', v),
  tags: (v) => t('rank.other.tags', v),
  file: (v) => t('rank.other.file', v),
  size: (v) => t('rank.other.size', v),
  path: (v) => t('rank.other.path', v),
  tie: (v) => t('rank.other.tie', v),
  user: (v) => t('rank.other.user', v),
};
const MARKERS = {
  live: () => t('marker.live'),
  remix: () => t('marker.remix'),
  edit: () => t('marker.edit'),
  acoustic: () => t('marker.acoustic'),
  instrumental: () => t('marker.instrumental'),
  karaoke: () => t('marker.karaoke'),
  cover: () => t('marker.cover'),
};

// Why the member ranks where it does, or nothing (versions have no rank).
function rankLine(member) {
  const reasons = member.role === 'keep' ? KEEP_REASONS : OTHER_REASONS;
  if (!member.rank || !Object.hasOwn(reasons, member.reason ?? '')) return null;
  const text = reasons[member.reason]({ rank: formatNumber(member.rank), above: formatNumber(member.rank - 1) });
  return el('div', { className: 'why rank', text });
}

// What joins the member to the group, measured against the file to keep.
function evidenceLines(member, kind) {
  const lines = [];
  if (member.same_content === true) lines.push(t('evidence.same_content'));
  if (Number.isFinite(member.similarity) && kind !== 'exact') {
    lines.push(t('evidence.similarity', { percent: formatNumber(member.similarity) }));
  }
  if ((kind === 'name' || kind === 'similar') && member.key) lines.push(t('evidence.key', { key: member.key }));
  if (kind === 'similar') {
    const marks = (member.markers ?? []).filter((m) => Object.hasOwn(MARKERS, m)).map((m) => MARKERS[m]());
    lines.push(marks.length ? t('evidence.markers', { markers: marks.join(', ') }) : t('evidence.no_markers'));
  }
  return lines.map((text) => el('div', { className: 'why evidence', text }));
}

function linkLines(member) {
  const lines = [];
  if (member.is_link) {
    lines.push(member.link_target
      ? t('link.points_to', { target: shownPath(member.link_target) })
      : t('link.dangling'));
  }
  // Only a file that would move is held back by a link; the file to keep stays anyway.
  const from = member.role === 'dup' ? member.linked_from ?? [] : [];
  if (from.length) {
    lines.push(t('link.stays', { links: from.map(shownPath).join(', '), n: formatNumber(from.length) }));
  }
  return lines.map((text) => el('div', { className: 'why link', text }));
}

// A duplicate outside the library folder never moves: it has no box, and this says why.
function outsideLine(member) {
  if (member.role !== 'dup' || !member.outside) return null;
  return el('div', { className: 'why outside', text: t('dups.outside_note') });
}

function fileCell(member, kind) {
  const role = el('span', { className: `role role-${member.role}`, text: roleText(member.role) });
  const tags = tagLine(member);
  return el(
    'td',
    { className: 'file' },
    el('div', { className: 'file-line' }, role, el('span', { className: 'file-name', text: fileName(member.path) })),
    el('div', { className: 'path', text: shownPath(member.path), title: member.path }),
    tags ? el('div', { className: 'tags', text: tags }) : null,
    rankLine(member),
    ...evidenceLines(member, kind),
    ...linkLines(member),
    outsideLine(member),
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

// The row's own buttons, in its last cell. `keep` (duplicate groups only) makes this file the one to keep.
function actionsCell(member, { keep, messageEl }) {
  const keepButton = keep && member.role === 'dup'
    ? requestButton({
      text: t('dups.keep_this'),
      label: t('dups.keep_this_label', { file: fileName(member.path) }),
      className: 'quiet keep-this',
      request: () => keep(member),
      messageEl,
    })
    : null;
  if (keepButton) keepButton.disabled = Boolean(page.status?.job?.running);
  return el('td', { className: 'actions-cell' }, playButton(member), revealButton(member.path, messageEl), keepButton);
}

// One file of a group. `control` fills the first cell (the selection's box) when the group's files can
// be moved; the file to keep never gets a box, nor does a file outside the library folder.
export function memberRow(member, { kind, control, keep, messageEl }) {
  const movable = control !== undefined;
  return el(
    'tr',
    { className: member.role === 'keep' ? 'keep' : '', dataset: { role: member.role, fileId: String(member.id) } },
    movable ? el('td', { className: 'check' }, member.role === 'dup' && !member.outside ? control : null) : null,
    fileCell(member, kind),
    formatCell(member),
    el('td', { className: 'numeric', text: formatDuration(member.duration) }),
    el('td', { className: 'numeric', text: formatBytes(member.size) }),
    actionsCell(member, { keep, messageEl }),
  );
}
