// The page's language: the one to start with (the program's setting, else the browser's memory, else
// German), loading its texts, and the switch that changes it at once and remembers it in both places.

import { ApiError, OfflineError, isAccessRefusal } from './api.js';
import { t, translate, useLanguage, currentLanguage, isLanguage, DEFAULT_LANGUAGE } from './i18n.js';
import { page, redoMessages } from './ui.js';

const LANGUAGE_STORE_KEY = 'tonwart.ui_lang';

function storedLanguage() {
  try {
    return localStorage.getItem(LANGUAGE_STORE_KEY);
  } catch {
    return null; // storage may be switched off; the program's settings still count
  }
}

function storeLanguage(code) {
  try {
    localStorage.setItem(LANGUAGE_STORE_KEY, code);
  } catch {
    // see storedLanguage
  }
}

// The program's setting wins; until the program keeps settings, the browser's memory does.
export async function initialLanguage() {
  try {
    const settings = await page.api.get('/api/settings');
    if (isLanguage(settings?.ui_lang)) return settings.ui_lang;
  } catch (err) {
    if (!(err instanceof ApiError) || isAccessRefusal(err)) throw err;
  }
  const stored = storedLanguage();
  return isLanguage(stored) ? stored : DEFAULT_LANGUAGE;
}

export async function loadLanguage(code) {
  const dict = await page.api.get(`/api/i18n/${code}`);
  useLanguage(code, dict);
}

// Every text of the page in the current language; `renderTexts()` redraws what the parts drew.
export function showLanguage(renderTexts) {
  document.title = t('app.title');
  translate(document);
  redoMessages();
  renderTexts();
  for (const radio of document.querySelectorAll('input[name="lang"]')) {
    radio.checked = radio.value === currentLanguage();
  }
}

async function switchLanguage(code, hooks) {
  try {
    await loadLanguage(code);
  } catch (err) {
    if (isAccessRefusal(err)) return hooks.refused();
    if (err instanceof OfflineError) hooks.offline();
    showLanguage(hooks.renderTexts); // puts the switch back
    return;
  }
  storeLanguage(code);
  showLanguage(hooks.renderTexts);
  try {
    await page.api.post('/api/settings', { ui_lang: code });
  } catch (err) {
    if (isAccessRefusal(err)) return hooks.refused();
    // A build without settings answers 404; the browser's memory is enough then.
  }
}

// The switch in the settings. `hooks`: renderTexts() redraws the parts, refused() and offline() say
// that the program refused the page or does not answer.
export function setupLanguage(hooks) {
  for (const radio of document.querySelectorAll('input[name="lang"]')) {
    radio.addEventListener('change', () => {
      if (radio.checked && radio.value !== currentLanguage()) switchLanguage(radio.value, hooks);
    });
  }
}
