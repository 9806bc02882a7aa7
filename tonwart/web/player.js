// Listening in the page: a play button for one file of the library. It opens a small player in place
// (an audio element that streams /api/files/<id>/audio); starting one stops any other, so only one
// file plays at a time. Formats the page cannot play are named as such instead of failing silently.

import { t } from './i18n.js';
import { page, el, fileName } from './ui.js';

// Formats this page's engines do not play (decided by the file's format or, lacking it, its extension).
const UNPLAYABLE = new Set(['wma', 'aif', 'aiff']);

// The one player that is open: { close } to put it away again.
let open = null;

function formatOf(file) {
  const fmt = String(file.fmt ?? '').toLowerCase();
  if (fmt) return fmt;
  const name = String(file.path ?? '').split('/').pop();
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function isPlayable(file) {
  return !UNPLAYABLE.has(formatOf(file));
}

// Stops whatever plays (also before a list is drawn anew).
export function stopPlaying() {
  open?.close();
}

// A play button for `file` ({ id, path, fmt? }). The player and its messages open below the button's
// cell content, so the row's other buttons stay where they are.
export function playButton(file) {
  const box = el('span', { className: 'player', dataset: { fileId: String(file.id) } });
  const label = t('play.label', { file: fileName(file.path) });
  const button = el('button', {
    type: 'button', className: 'button small quiet play', text: t('play.button'), 'aria-label': label, title: label,
  });
  const panel = el('div', { className: 'player-panel' });
  const note = el('span', { className: 'player-note', role: 'status', hidden: true });
  panel.append(note);
  const parts = { box, button, panel, note };
  button.addEventListener('click', () => {
    if (panel.querySelector('audio')) return open?.close();
    if (!isPlayable(file)) return say(parts, t('play.unsupported', { format: formatOf(file).toUpperCase() }));
    start(parts, file);
  });
  box.append(button);
  return box;
}

// Puts the panel at the end of the row's file cell (or else the button's cell) when it is not there yet.
function showPanel({ box, panel }) {
  const cell = box.closest('tr')?.querySelector('td.file') ?? box.closest('td') ?? box.parentElement ?? box;
  if (!panel.isConnected) cell.append(panel);
}

function say(parts, text) {
  parts.note.textContent = text;
  parts.note.hidden = false;
  showPanel(parts);
}

function start(parts, file) {
  const { box, button, panel, note } = parts;
  stopPlaying();
  note.hidden = true;
  const audio = el('audio', {
    controls: true, preload: 'auto', src: page.api.withToken(`/api/files/${encodeURIComponent(file.id)}/audio`),
  });
  const close = () => {
    audio.pause();
    audio.removeAttribute('src');
    audio.load(); // lets the stream go
    audio.remove();
    button.textContent = t('play.button');
    box.classList.remove('playing');
    if (open?.audio === audio) open = null;
  };
  audio.addEventListener('ended', close);
  audio.addEventListener('error', () => {
    if (!audio.isConnected) return;
    close();
    say(parts, t('play.failed'));
  });
  open = { audio, close };
  box.classList.add('playing');
  button.textContent = t('play.stop');
  panel.append(audio);
  showPanel(parts);
  audio.play().catch(() => {}); // a refusal also fires "error", or the user starts it from the controls
}
