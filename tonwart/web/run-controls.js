// The run's controls: the library folder (typed or chosen), starting a run on it (asking first when it
// would switch the library, library-switch.js) and stopping one.

import { t } from './i18n.js';
import { page, $, showMessage, clearMessage, reportFailure, chooseFolder } from './ui.js';
import { startRun } from './library-switch.js';
import { clearEarlierMessages } from './status-card.js';

function setupLibrary(pollNow) {
  const input = $('folder-input');
  const error = $('scan-error');
  input.addEventListener('input', () => {
    input.dataset.touched = '1';
    clearMessage(error);
  });

  $('pick-button').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    clearMessage(error);
    try {
      const { path, unavailable } = await chooseFolder();
      if (unavailable) {
        showMessage(error, () => t('library.no_chooser'));
        input.focus();
      } else if (typeof path === 'string' && path) {
        input.value = path;
        input.dataset.touched = '1';
      }
    } catch (err) {
      reportFailure(err, error);
    } finally {
      button.disabled = false;
    }
  });

  $('scan-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const root = input.value.trim();
    if (!root) {
      showMessage(error, () => t('error.no_folder'));
      input.focus();
      return;
    }
    const button = $('scan-button');
    button.disabled = true;
    clearMessage(error);
    try {
      if (!(await startRun(root))) return;
      clearEarlierMessages();
    } catch (err) {
      if (!reportFailure(err, error, () => t('scan.unavailable'))) return;
    } finally {
      button.disabled = Boolean(page.status?.job?.running);
    }
    pollNow();
  });
}

function setupStop(pollNow) {
  $('stop-button').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    const error = $('stop-error');
    button.disabled = true;
    clearMessage(error);
    try {
      await page.api.post('/api/stop');
    } catch (err) {
      if (!reportFailure(err, error, () => t('stop.unavailable'))) return;
    } finally {
      button.disabled = false;
    }
    pollNow();
  });
}

// `pollNow()` asks for a fresh status once a run started or stopped.
export function setupRunControls(pollNow) {
  setupLibrary(pollNow);
  setupStop(pollNow);
}
