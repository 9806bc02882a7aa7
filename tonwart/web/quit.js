// Quitting: the question before the program ends (from the button or the window's Ctrl+Q), and the
// page's end once it is gone.

import { OfflineError } from './api.js';
import { page, $, clearMessage, reportFailure } from './ui.js';

// `ended()` shows the page's end once the program is gone.
export function setupQuit(ended) {
  const dialog = $('quit-dialog');
  const confirm = $('quit-confirm');
  const error = $('quit-error');

  const ask = () => {
    clearMessage(error);
    confirm.disabled = false;
    if (!dialog.open) dialog.showModal();
  };
  $('quit-button').addEventListener('click', ask);
  // The window's Ctrl+Q asks the same question; false tells it that the page cannot ask.
  window.tonwartRequestQuit = () => {
    if (page.mode !== 'ready') return false;
    ask();
    return true;
  };
  $('quit-cancel').addEventListener('click', () => dialog.close());

  confirm.addEventListener('click', async () => {
    confirm.disabled = true;
    clearMessage(error);
    try {
      await page.api.post('/api/quit');
    } catch (err) {
      // The program may go away before its answer arrives; that is the wanted outcome.
      if (!(err instanceof OfflineError)) {
        confirm.disabled = false;
        reportFailure(err, error);
        return;
      }
    }
    ended();
  });
}
