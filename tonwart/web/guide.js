// The first steps: on the first visit (nothing remembered in this browser, no library folder yet) a
// short guide to the settings that matter. It appears by itself once; the settings can bring it back.

import { $ } from './ui.js';

const GUIDE_STORE_KEY = 'tonwart.guide_seen';

const guide = { decided: false };

function guideSeen() {
  try {
    return localStorage.getItem(GUIDE_STORE_KEY) === '1';
  } catch {
    return false;
  }
}

function rememberGuide() {
  try {
    localStorage.setItem(GUIDE_STORE_KEY, '1');
  } catch {
    // storage switched off: the guide may come again, which does no harm
  }
}

function showGuide() {
  $('guide').hidden = false;
  rememberGuide();
}

export function maybeShowGuide(status) {
  if (guide.decided) return;
  guide.decided = true;
  if (!guideSeen() && !status.root) showGuide();
}

// `showView(name, options)` switches the view.
export function setupGuide(showView) {
  $('guide-close').addEventListener('click', () => {
    $('guide').hidden = true;
    $('folder-input').focus();
  });
  $('guide-settings').addEventListener('click', () => {
    $('guide').hidden = true;
    showView('settings', { focus: true });
  });
  $('guide-open').addEventListener('click', () => {
    showGuide();
    showView('overview');
    $('guide-title').scrollIntoView({ block: 'nearest' });
  });
  $('job-error-settings').addEventListener('click', () => showView('settings', { focus: true }));
}
