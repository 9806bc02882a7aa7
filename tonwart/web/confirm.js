// Asking before an action that changes files: one dialog for every such question. It says in a few
// lines what will happen (how many files, from where, where they go, how to take it back); the answer
// is true only for the confirming button (Escape and "Abbrechen" say no).

import { t } from './i18n.js';
import { $, el, setText } from './ui.js';

// `lines` are texts (empty ones are left out); `confirm` names the confirming button.
export function askFirst({ title, lines, confirm }) {
  const dialog = $('confirm-dialog');
  const ok = $('confirm-ok');
  const cancel = $('confirm-cancel');
  setText($('confirm-title'), title);
  $('confirm-lines').replaceChildren(...lines.filter(Boolean).map((line) => el('p', { text: line })));
  setText(ok, confirm);
  setText(cancel, t('confirm.cancel'));
  return new Promise((resolve) => {
    const finish = (answer) => {
      ok.removeEventListener('click', yes);
      cancel.removeEventListener('click', no);
      dialog.removeEventListener('close', no);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const yes = () => finish(true);
    const no = () => finish(false);
    ok.addEventListener('click', yes);
    cancel.addEventListener('click', no);
    dialog.addEventListener('close', no);
    dialog.showModal();
    cancel.focus();
  });
}
