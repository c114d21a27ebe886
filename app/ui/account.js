// account.js: the nick button, the nick menu and the account dialogs.
//
// The dialog's steps come from the view alone; the page only lays them out, keeps the focus
// where a keyboard user expects it and sends the presses back. The current password (the link)
// stays in its field only until it is sent; the new passwords of the password change stay until
// the dialog leaves its asking step, so that a refused code does not cost them. "Открыть
// Telegram" and "Открыть ещё раз" ask the front to open the bot's link; the link reaches the page
// only when the desktop did not open it, to be copied, and leaves with that note.
(() => {
  'use strict';

  const {$, make, show, icon, send, pieces, pair, codeText, codeField, linkNote,
         drawLinkNote} = window.Dom;

  // --- the nick and its menu ---------------------------------------------------------------

  function closeMenu() {
    show($('menu'), false);
    $('nick').classList.remove('is-open');
    $('nick').setAttribute('aria-expanded', 'false');
  }

  const usable = (el) => el.checkVisibility() && el.getAttribute('aria-disabled') !== 'true';

  function openMenu() {
    show($('menu'), true);
    $('nick').classList.add('is-open');
    $('nick').setAttribute('aria-expanded', 'true');
    const first = ['menu-tg', 'menu-pass'].map($).find(usable) || $('menu-out');
    first.focus();
  }

  // The press on the nick does not reach the page-wide handler below, which would close the
  // menu it just opened.
  $('nick').addEventListener('click', (event) => {
    event.stopPropagation();
    if ($('menu').hidden) openMenu();
    else closeMenu();
  });

  document.addEventListener('click', (event) => {
    if (!$('menu').hidden && !$('menu').contains(event.target)) closeMenu();
  });

  $('menu-out').addEventListener('click', () => {
    closeMenu();
    send('logout');
  });

  // A row marked disabled keeps the menu open and sends nothing.
  for (const [id, act] of [['menu-tg', 'link'], ['menu-pass', 'password']]) {
    $(id).addEventListener('click', () => {
      if ($(id).getAttribute('aria-disabled') === 'true') return;
      closeMenu();
      $('nick').focus();
      send('account_act', {act});
    });
  }

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented || $('menu').hidden) return;
    event.preventDefault();
    closeMenu();
    $('nick').focus();
  });

  // The nick on every view: the button's name and the menu's; without a nick the menu closes.
  function drawNick(nick) {
    const name = typeof nick === 'string' ? nick : '';
    $('nick-name').textContent = name;
    $('menu-name').textContent = name;
    $('nick').setAttribute('aria-label', name === '' ? 'Аккаунт' : `Аккаунт ${name}`);
    if (name === '' && !$('menu').hidden) closeMenu();
  }

  // The account rows of the menu: Telegram and the password.
  function drawRow(el, row) {
    el.querySelector('.title').textContent = row.title;
    el.querySelector('.sub').textContent = row.sub;
    const mark = el.querySelector('small');
    mark.removeAttribute('class');
    mark.removeAttribute('aria-hidden');
    if (row.mark === 'linked') {
      mark.textContent = 'привязан';
      mark.className = 'ok';
    } else if (row.mark === 'needed') {
      // The dot only repeats the line under the title.
      mark.textContent = '●';
      mark.className = 'need';
      mark.setAttribute('aria-hidden', 'true');
    } else {
      mark.textContent = '';
    }
    el.setAttribute('aria-disabled', row.enabled ? 'false' : 'true');
  }

  function drawMenu(menu) {
    show($('menu-account'), !!menu);
    show($('menu-line'), !!menu);
    if (!menu) return;
    drawRow($('menu-tg'), menu.telegram);
    drawRow($('menu-pass'), menu.password);
  }

  // --- the dialog --------------------------------------------------------------------------

  const FIELDS = {
    link: {password: 'a-pass'},
    password: {code: 'm-code', password: 'm-pass', password2: 'm-pass2'},
  };
  const INPUTS = ['a-pass', 'm-code', 'm-pass', 'm-pass2'];
  const WORKING = {link: 'Получаю ссылку…', password: 'Меняю пароль…'};

  // The kind and step of the dialog drawn last (null while none shows), and its JSON text;
  // whether the last drawing began a step, so that the dialog is placed anew.
  let open = null;
  let drawn = null;
  let fresh = false;

  // An address of the dialog's that the desktop did not open: under what the dialog says.
  const note = linkNote('acct-unopened');
  $('acct-says').after(note);

  // An error on a field: the box turns bad and the line under it says why; no text clears it.
  function fieldError(input, text) {
    const line = $(`${input}-err`);
    $(`${input}-box`).classList.toggle('is-bad', !!text);
    line.replaceChildren();
    line.classList.remove('is-mended');
    line.removeAttribute('aria-hidden');
    if (text) line.append(icon('warn'), make('span', null, text));
    show(line, !!text);
  }

  // The inputs that show an error of the page's own check, and those that show a verdict of the
  // front. As on the sign-in forms, an error leaves as its field is mended and only the next
  // press or view adds errors: the page's own once the field passes the check again, a verdict
  // once the field is edited, but not while the dialog is locked, whose verdict tells the wait.
  const ownErrors = new Set();
  const verdicts = new Set();

  function clearErrors() {
    for (const input of INPUTS) fieldError(input, '');
    ownErrors.clear();
    verdicts.clear();
  }

  // The page's own check of each dialog's fields: the failing inputs, in order, with their texts.
  // The code is read as the field shows it (in capitals, in its groups), as on the reset form.
  const CHECKS = {
    link: () => ($('a-pass').value === '' ? [['a-pass', 'Введите пароль']] : []),
    password: () => {
      const password = $('m-pass').value;
      return [
        codeText($('m-code').value, 2) === '' && ['m-code', 'Введите код из бота'],
        password === '' && ['m-pass', 'Введите новый пароль'],
        password !== '' && $('m-pass2').value !== password && ['m-pass2', 'Пароли не совпадают'],
      ].filter(Boolean);
    },
  };

  const checked = (kind) => Object.prototype.hasOwnProperty.call(CHECKS, kind);

  // Shows every failure of the open dialog's check; true when there was none.
  function passes(kind) {
    clearErrors();
    const failures = CHECKS[kind]();
    for (const [input, text] of failures) {
      fieldError(input, text);
      ownErrors.add(input);
    }
    return failures.length === 0;
  }

  // As on the sign-in forms, a mended field's line keeps its room, unseen and unread, until the
  // next press or view, so that the dialog does not move under the pointer that mends it.
  function mendError(input) {
    $(`${input}-box`).classList.remove('is-bad');
    $(`${input}-err`).classList.add('is-mended');
    $(`${input}-err`).setAttribute('aria-hidden', 'true');
  }

  // The errors that the edit of `edited` (an input of the dialog) mends.
  function mend(edited) {
    if (!open) return;
    if (!open.locked && verdicts.delete(edited.id)) mendError(edited.id);
    if (ownErrors.size === 0 || !checked(open.kind)) return;
    const failing = new Set(CHECKS[open.kind]().map(([input]) => input));
    for (const input of [...ownErrors]) {
      if (failing.has(input)) continue;
      mendError(input);
      ownErrors.delete(input);
    }
  }

  function emptyFields() {
    for (const input of INPUTS) $(input).value = '';
    pair('m');
  }

  function drawBanner(banner) {
    const el = $('acct-banner');
    show(el, !!banner);
    if (!banner) return;
    el.classList.toggle('bad', !!banner.bad);
    el.querySelector('b').textContent = banner.title;
    el.querySelector('.text').textContent = banner.text;
  }

  function drawSays(says, step) {
    show($('acct-says'), !!says);
    if (!says) return;
    show($('acct-spin'), step === 'wait');
    show($('acct-done'), step === 'done');
    $('acct-says-h').textContent = says.title;
    $('acct-says-text').replaceChildren(...pieces(says.text));
  }

  function drawGo(d) {
    const go = $('acct-go');
    go.replaceChildren();
    show(go, d.step !== 'wait');
    if (d.busy) {
      const spin = make('span', 'spin dark');
      spin.setAttribute('aria-hidden', 'true');
      go.append(spin, make('span', 'lbl', WORKING[d.kind] || ''));
    } else {
      const label = make('span', 'lbl', d.step === 'done' ? 'Готово' : d.go);
      if (d.kind === 'link' && d.step !== 'done') {
        label.classList.add('with-icon');
        label.prepend(icon('tg'));
      }
      go.append(label);
    }
    go.classList.toggle('is-busy', !!d.busy);
    go.classList.toggle('is-locked', !!d.locked && !d.busy);
    go.setAttribute('aria-disabled', d.busy || d.locked ? 'true' : 'false');
  }

  const dialog = $('acct');

  // The dialog stands in the middle of the window as each of its steps begins, then hangs from
  // that place while the step lasts: errors and banners grow it downwards, so the fields above
  // them stay under the pointer. It rises only as far as it must to stay whole above the
  // window's foot. The top is kept in `--acct-top`, in the page's pixels.
  const FOOT = 24;
  let pinned = null;
  // Whether a press or a view has changed the step since it began; until then a change of the
  // dialog's size (a font that came late) centres it anew.
  let touched = false;

  function place(fresh) {
    if (dialog.hidden) {
      dialog.classList.remove('is-placed');
      pinned = null;
      return;
    }
    const room = dialog.offsetParent ? dialog.offsetParent.clientHeight : 0;
    const height = dialog.offsetHeight;
    if (fresh) touched = false;
    if (fresh || pinned === null) pinned = (room - height) / 2;
    const top = Math.max(0, Math.min(pinned, room - FOOT - height));
    dialog.style.setProperty('--acct-top', `${top}px`);
    dialog.classList.add('is-placed');
  }

  new ResizeObserver(() => place(!touched)).observe(dialog);

  const focusInside = () => {
    const at = document.activeElement;
    return !at || at === document.body || dialog.contains(at);
  };

  function drawDialog(d) {
    const text = JSON.stringify(d === undefined ? null : d);
    if (text === drawn) return;
    drawn = text;
    const before = open;
    open = d ? {kind: d.kind, step: d.step, locked: d.locked === true} : null;
    show($('acct-dim'), !!d);
    show(dialog, !!d);
    fresh = !!d && (!before || before.kind !== d.kind || before.step !== d.step);

    if (!d) {
      if (!before) return;
      emptyFields();
      clearErrors();
      if (focusInside()) $('nick').focus();
      return;
    }

    dialog.dataset.kind = d.kind;
    dialog.dataset.step = d.step;
    $('acct-kicker').textContent = d.kicker;
    $('acct-h').textContent = d.title;
    $('acct-lead').textContent = d.lead;
    $('acct-note').textContent = d.note;
    const asking = d.step === 'ask';
    show($('acct-note'), asking);
    show($('acct-link'), asking && d.kind === 'link');
    show($('acct-new'), asking && d.kind === 'password');

    drawBanner(d.banner);
    drawSays(d.says, d.step);

    clearErrors();
    const fields = FIELDS[d.kind] || {};
    for (const error of Array.isArray(d.errors) ? d.errors : []) {
      if (Object.prototype.hasOwnProperty.call(fields, error.field)) {
        fieldError(fields[error.field], error.text);
        if (error.text) verdicts.add(fields[error.field]);
      }
    }

    drawGo(d);
    show($('acct-again'), d.step === 'wait');
    show($('acct-cancel'), d.step !== 'done');
    $('acct-cancel').textContent = d.cancel;

    for (const input of INPUTS) $(input).readOnly = !!d.busy;
    if (!asking) emptyFields();

    if (fresh) {
      const first = d.step === 'wait' ? 'acct-again' :
          d.step === 'done' ? 'acct-go' :
          d.kind === 'link' ? 'a-pass' : 'm-code';
      $(first).focus();
    }
  }

  function submit() {
    if (!open) return;
    if (open.step === 'done') {
      send('account_act', {act: 'close'});
      return;
    }
    if (open.step === 'wait' || $('acct-go').getAttribute('aria-disabled') === 'true') return;
    if (!checked(open.kind)) return;
    const passed = passes(open.kind);
    touched = true;
    place(false);
    if (!passed) return;
    if (open.kind === 'link') {
      send('link_telegram', {password: $('a-pass').value});
      $('a-pass').value = '';
      return;
    }
    // The new passwords stay while the dialog asks: a refused code is mended in its own field,
    // not by typing both passwords again. They leave with the asking step.
    send('change_password', {code: codeText($('m-code').value, 2), password: $('m-pass').value});
  }

  $('acct-form').addEventListener('submit', (event) => {
    event.preventDefault();
    submit();
  });
  // Typing and pasting reach the form as input.
  $('acct-form').addEventListener('input', (event) => mend(event.target));

  const close = () => send('account_act', {act: 'close'});
  $('acct-close').addEventListener('click', close);
  $('acct-cancel').addEventListener('click', close);
  $('acct-again').addEventListener('click', () => send('account_act', {act: 'again'}));
  $('acct-bot').addEventListener('click', () => send('account_act', {act: 'bot'}));

  // The buttons and inputs the focus may rest on, in document order.
  const stops = () => [...dialog.querySelectorAll('button, input')]
      .filter((el) => el.checkVisibility());

  // Escape in the account dialog closes it through the front, before any page-wide handler;
  // Tab walks round the dialog and never leaves it.
  dialog.addEventListener('keydown', (event) => {
    if (event.defaultPrevented) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab') return;
    event.preventDefault();
    const list = stops();
    if (list.length === 0) return;
    const at = list.indexOf(document.activeElement);
    const step = event.shiftKey ? -1 : 1;
    const next = at < 0 ? (event.shiftKey ? list.length - 1 : 0) :
        (at + step + list.length) % list.length;
    list[next].focus();
  });

  // The password dialog's pair is in the document from the start: its marks follow every input.
  pair('m');
  codeField($('m-code'), 2);

  window.Account = {
    draw(view) {
      const bot = typeof view.bot === 'string' ? view.bot : '';
      drawNick(view.nick);
      for (const el of document.querySelectorAll('.bot-name')) el.textContent = bot;
      drawMenu(view.menu);
      fresh = false;
      const before = drawn;
      drawDialog(view.dialog);
      drawLinkNote(note, view.dialog ? view.link_unopened : null, 'dialog');
      if (drawn !== before && !fresh) touched = true;
      place(fresh);
    },
  };
})();
