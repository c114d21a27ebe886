// account.js: the nick menu's rows, the account dialogs, and the check of a pair of new-password
// fields that the forms share.
(() => {
  'use strict';

  const $ = (id) => document.getElementById(id);

  // Escape in the account dialog closes it through the front, before any page-wide handler.
  $('acct').addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    event.preventDefault();
    window.shell.invoke('account_act', {act: 'close'}).catch(() => {});
  });

  window.Account = {
    draw(view) {},
    pair(prefix) {},
  };
})();
