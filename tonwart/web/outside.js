// Files the index still holds from another folder: after a run over one folder and then another,
// the first folder's files stay known to Tonwart. The overview says how many there are and where, and
// offers to forget them. Forgetting removes them from Tonwart's index only, never from the disk;
// files with applied changes stay so that those changes can still be undone.

import { t, formatNumber } from './i18n.js';
import { page, $, setText, runAction, reportFailure, jobRunning, ask } from './ui.js';

export function createOutsideNotice() {
  const notice = {
    data: null,
    loading: 0,
    card: $('outside'),
    text: $('outside-text'),
    where: $('outside-where'),
    folder: $('outside-folder'),
    button: $('outside-forget'),
    message: $('outside-message'),
    dialog: { node: $('forget-dialog'), text: $('forget-text'), kept: $('forget-kept') },
  };
  notice.button.addEventListener('click', () => forget(notice));
  return {
    load: () => load(notice),
    renderTexts: () => render(notice),
    renderButtons: () => renderButtons(notice),
  };
}

// How many a forgetting would take: the files with applied changes stay.
function forgettable(data) {
  return Math.max(0, (Number(data?.count) || 0) - (Number(data?.with_changes) || 0));
}

async function load(notice) {
  const ticket = ++notice.loading;
  try {
    const answer = await page.api.get('/api/library/outside');
    if (ticket !== notice.loading) return;
    notice.data = answer;
    render(notice);
  } catch (err) {
    if (ticket === notice.loading) reportFailure(err, notice.message);
  }
}

// The card shows while there is something to forget; files kept for their changes alone are no reason
// to ask again (the history lists their changes).
function render(notice) {
  const { data } = notice;
  const count = Number(data?.count) || 0;
  notice.card.hidden = forgettable(data) === 0;
  if (notice.card.hidden) return;
  setText(notice.text, count === 1 ? t('outside.text_one') : t('outside.text', { n: formatNumber(count) }));
  const folder = typeof data.folder === 'string' && data.folder.length > 1 ? data.folder : '';
  notice.where.hidden = !folder;
  setText(notice.folder, folder);
  notice.folder.title = folder;
  renderButtons(notice);
}

function renderButtons(notice) {
  const running = jobRunning();
  notice.button.disabled = running;
  $('outside-busy').hidden = !running || notice.card.hidden;
}

function confirmForget(notice) {
  const gone = forgettable(notice.data);
  const kept = Number(notice.data?.with_changes) || 0;
  const { dialog } = notice;
  setText(dialog.text, gone === 1 ? t('outside.ask_text_one') : t('outside.ask_text', { n: formatNumber(gone) }));
  dialog.kept.hidden = kept === 0;
  setText(dialog.kept, kept === 1 ? t('outside.ask_kept_one') : t('outside.ask_kept', { n: formatNumber(kept) }));
  return ask(dialog.node);
}

async function forget(notice) {
  if (!(await confirmForget(notice))) return;
  await runAction(notice.button, notice.message, async () => {
    const answer = await page.api.post('/api/library/forget-outside');
    const n = formatNumber(answer?.forgotten ?? 0);
    return () => t('outside.forgotten', { n });
  });
  await load(notice);
}
