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
    case 'protected': return t('role.protected');
    default: return t('role.similar');
  }
}

function tagLine(member) {
  const who = [member.artist, member.title].filter(Boolean).join(' – ');
  return [who, member.album].filter(Boolean).join(' · ');
}

// Why the file to keep leads, and why another file falls behind the one ranked above it.
const KEEP_REASONS = {
  library: () => t('rank.keep.library'),
  reference: () => t('rank.keep.reference'),
  lossless: () => t('rank.keep.lossless'),
  bandwidth: () => t('rank.keep.bandwidth'),
  bitrate: () => t('rank.keep.bitrate'),
  file: () => t('rank.keep.file'),
  place: (v, member) => (member.place === 'album' ? t('rank.keep.place.album') : t('rank.keep.place.loose')),
  age: () => t('rank.keep.age'),
  tags: () => t('rank.keep.tags'),
  size: () => t('rank.keep.size'),
  path: () => t('rank.keep.path'),
  tie: () => t('rank.keep.tie'),
  user: () => t('rank.keep.user'),
};
const OTHER_REASONS = {
  library: (v) => t('rank.other.library', v),
  reference: (v) => t('rank.other.reference', v),
  lossless: (v, member) => (member.transcoded ? t('rank.other.transcoded', v) : t('rank.other.lossless', v)),
  bandwidth: (v) => t('rank.other.bandwidth', v),
  bitrate: (v) => t('rank.other.bitrate', v),
  file: (v) => t('rank.other.file', v),
  place: (v, member) => (member.place === 'passing' ? t('rank.other.place.passing', v) : t('rank.other.place.loose', v)),
  age: (v) => t('rank.other.age', v),
  tags: (v) => t('rank.other.tags', v),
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
  const values = { rank: formatNumber(member.rank), above: formatNumber(member.rank - 1) };
  const text = reasons[member.reason](values, member);
  return el('div', { className: 'why rank', text });
}

// What the keep rule weighed: the measured sound, a reference folder, the file's place.
function standingLines(member) {
  const lines = [];
  if (member.reference) lines.push(t('evidence.reference'));
  if (member.transcoded) lines.push(t('evidence.transcoded'));
  if (Number(member.bandwidth) > 0) {
    const khz = formatNumber(Math.round(Number(member.bandwidth) / 100) / 10, { minimumFractionDigits: 1 });
    lines.push(member.cliff === true ? t('evidence.bandwidth_cliff', { khz }) : t('evidence.bandwidth', { khz }));
  }
  // The place said once: in the rank line when it decided the rank.
  if ((member.place === 'album' || member.place === 'passing') && member.reason !== 'place') {
    lines.push(member.place === 'album' ? t('evidence.place.album') : t('evidence.place.passing'));
  }
  return lines;
}

// What joins the member to the group, measured against the file to keep.
function evidenceLines(member, kind) {
  const lines = kind === 'similar' ? [] : standingLines(member);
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

// The row's own buttons, in its last cell. `keep` (duplicate groups only) makes this file the one to keep;
// `apart` says it is no duplicate of the others.
function actionsCell(member, { keep, apart, messageEl }) {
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
  const apartButton = apart && member.role !== 'keep'
    ? requestButton({
      text: t('dups.apart_file'),
      label: t('dups.apart_file_label', { file: fileName(member.path) }),
      className: 'quiet apart-file',
      request: () => apart(member),
      messageEl,
    })
    : null;
  if (apartButton) apartButton.disabled = Boolean(page.status?.job?.running);
  return el('td', { className: 'actions-cell' }, playButton(member), revealButton(member.path, messageEl), keepButton,
    apartButton);
}

// One file of a group. `control` fills the first cell (the selection's box) when the group's files can
// be moved; the file to keep never gets a box, nor does a file outside the library folder.
export function memberRow(member, { kind, control, keep, apart, messageEl }) {
  const movable = control !== undefined;
  return el(
    'tr',
    { className: member.role === 'keep' ? 'keep' : '', dataset: { role: member.role, fileId: String(member.id) } },
    movable ? el('td', { className: 'check' }, member.role === 'dup' && !member.outside ? control : null) : null,
    fileCell(member, kind),
    formatCell(member),
    el('td', { className: 'numeric', text: formatDuration(member.duration) }),
    el('td', { className: 'numeric', text: formatBytes(member.size) }),
    actionsCell(member, { keep, apart, messageEl }),
  );
}
