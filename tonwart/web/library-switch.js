// Starting a run, one library at a time: a run over another folder than the library makes that folder
// the library, so the page asks first, naming both folders. The program says whether the folder is
// another one (it cleans the typed path as the run would); nothing starts unless the user confirms.

import { t } from './i18n.js';
import { page } from './ui.js';
import { askFirst } from './confirm.js';

// Resolves true when a run over `root` started, false when the user kept the library.
export async function startRun(root) {
  const answer = await page.api.post('/api/scan', { root, switch_library: false });
  if (!answer?.library) return true;
  const yes = await askFirst({
    title: t('library.switch.title'),
    lines: [
      t('library.switch.current', { folder: answer.library.current }),
      t('library.switch.new', { folder: answer.library.new }),
      t('library.switch.what'),
    ],
    confirm: t('library.switch.confirm'),
  });
  if (!yes) return false;
  await page.api.post('/api/scan', { root, switch_library: true });
  return true;
}
