// The settings: the reference folders and the files set apart (choices.js), the AcoustID key, the language of the comment label, and whether the sung language is
// detected from the sound. Every value goes to the program as a text ("1"/"0" for the switch). The page
// language lives here too but is applied at once by app.js.

import { t } from './i18n.js';
import { page, $, clearMessage, reportFailure, showMessage } from './ui.js';
import { createChoicesView } from './choices.js';

export function createSettingsView() {
  const form = $('settings-form');
  const key = $('setting-acoustid-key');
  const whisper = $('setting-use-whisper');
  const message = $('settings-message');
  const save = $('settings-save');
  const commentLang = () => form.querySelector('input[name="comment_lang"]:checked')?.value ?? 'de';

  const choices = createChoicesView();
  const view = { loaded: null, load, renderTexts: () => choices.render(), renderButtons: () => {} };

  function fill(settings) {
    view.loaded = settings;
    key.value = settings.acoustid_key ?? '';
    for (const radio of form.querySelectorAll('input[name="comment_lang"]')) {
      radio.checked = radio.value === (settings.comment_lang === 'it' ? 'it' : 'de');
    }
    whisper.checked = settings.use_whisper === '1';
  }

  async function load() {
    choices.load();
    try {
      fill(await page.api.get('/api/settings'));
    } catch (err) {
      reportFailure(err, message);
    }
  }

  form.addEventListener('input', () => clearMessage(message));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = {
      acoustid_key: key.value.trim(),
      comment_lang: commentLang(),
      use_whisper: whisper.checked ? '1' : '0',
    };
    save.disabled = true;
    clearMessage(message);
    try {
      await page.api.post('/api/settings', body);
      view.loaded = { ...view.loaded, ...body };
      key.value = body.acoustid_key;
      showMessage(message, () => t('settings.saved'), 'success');
      page.afterAction?.();
    } catch (err) {
      reportFailure(err, message);
    } finally {
      save.disabled = false;
    }
  });

  return view;
}
