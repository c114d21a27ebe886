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

  // --- the eyes and the pair check ---------------------------------------------------------

  // Every eye of the page, those of dialogs drawn later included: it shows or hides the
  // password in the field beside it.
  document.addEventListener('click', (event) => {
    const eye = event.target instanceof Element ? event.target.closest('.eye') : null;
    if (!eye || !eye.parentElement) return;
    const input = eye.parentElement.querySelector('input');
    if (!input) return;
    const showing = input.type === 'password';
    input.type = showing ? 'text' : 'password';
    eye.setAttribute('aria-label', showing ? 'Скрыть пароль' : 'Показать пароль');
    eye.setAttribute('aria-pressed', showing ? 'true' : 'false');
  });

  const RUSSIAN = /[а-яёА-ЯЁ]/;
  const LAYOUT = 'Пароль набран русскими буквами — проверьте раскладку. ' +
      'Если так и задумано, он подойдёт';

  // The checks by prefix, each wired to its two fields once.
  const pairs = new Map();

  // The check of a new password and its repetition: the layout warning under them and the
  // tick of a repetition that matches. It runs on every input in either field; `pair` runs it
  // once more and returns it, so a form that empties the fields can bring the marks up to date.
  function pair(prefix) {
    if (pairs.has(prefix)) {
      pairs.get(prefix)();
      return pairs.get(prefix);
    }
    const pass = $(`${prefix}-pass`);
    const again = $(`${prefix}-pass2`);
    const warn = $(`${prefix}-pass-warn`);
    const tick = $(`${prefix}-pass2-ok`);
    // Not in the document yet: nothing to check, and the next call tries again.
    if (!pass || !again || !warn || !tick) return () => {};
    const check = () => {
      const russian = RUSSIAN.test(pass.value);
      if (russian && warn.childElementCount === 0) {
        const sign = $('i-warn').content.firstElementChild.cloneNode(true);
        const text = document.createElement('span');
        text.textContent = LAYOUT;
        warn.append(sign, text);
      }
      if (russian) warn.removeAttribute('hidden');
      else warn.setAttribute('hidden', '');
      if (again.value !== '' && again.value === pass.value) tick.removeAttribute('hidden');
      else tick.setAttribute('hidden', '');
    };
    pass.addEventListener('input', check);
    again.addEventListener('input', check);
    pairs.set(prefix, check);
    check();
    return check;
  }

  window.Account = {
    draw(view) {},
    pair,
  };
})();
