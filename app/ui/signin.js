// signin.js: the sign-in panel of the login screen, with its three forms: login, registration
// by an invitation code, and a new password by the bot's code.
//
// The page checks only what it can see (filled fields, two equal passwords, the ticked marks);
// every other verdict is the front's and arrives in the view's `form`. Every error leaves with
// its field's mending and only the next press or verdict adds errors: an error of the page's own
// check once the field passes it, a verdict of the front once the field is edited (the page
// cannot judge it again), but not while the form is locked, whose verdict tells the wait. The
// login's password stays in its field only until it is sent; the new passwords of the
// registration and the reset stay while the player is still signed out, so that a refused code
// or nick does not cost them, and leave with the sign-in screen. The account signed in is the one
// the forms speak of once signed out: its nick is the login's, and "Забыли пароль?" takes it. The
// form redraws only when `form` changed, since drawing it clears the errors the page found
// itself.
(() => {
  'use strict';

  const {$, make, show, quiet, setText, icon, send, pair, codeText, codeField, linkNote,
         drawLinkNote} = window.Dom;
  const changed = window.Dom.changes();

  // Each form's elements: the form, its banner, its submit button with its idle and busy texts.
  const FORMS = {
    login: {form: 'f-login', banner: 'l-banner', go: 'l-go', idle: 'Войти', busy: 'Вход…'},
    register: {form: 'f-reg', banner: 'r-banner', go: 'r-go', idle: 'Создать аккаунт',
               busy: 'Создаю аккаунт…'},
    reset: {form: 'f-reset', banner: 'n-banner', go: 'n-go', idle: 'Сменить пароль и войти',
            busy: 'Меняю пароль…'},
  };

  // Each form's error fields: the field's input, its box (none for the marks), its error line
  // and the hint that an error replaces.
  const FIELDS = {
    login: {
      username: {input: 'l-user', box: 'l-user-box', err: 'l-user-err'},
      password: {input: 'l-pass', box: 'l-pass-box', err: 'l-pass-err'},
    },
    register: {
      invite: {input: 'r-code', box: 'r-code-box', err: 'r-code-err', hint: 'r-code-hint'},
      username: {input: 'r-user', box: 'r-user-box', err: 'r-user-err'},
      password: {input: 'r-pass', box: 'r-pass-box', err: 'r-pass-err'},
      password2: {input: 'r-pass2', box: 'r-pass2-box', err: 'r-pass2-err'},
      terms: {input: 'r-terms', box: null, err: 'r-terms-err'},
      consent: {input: 'r-consent', box: null, err: 'r-consent-err'},
    },
    reset: {
      username: {input: 'n-user', box: 'n-user-box', err: 'n-user-err'},
      code: {input: 'n-code', box: 'n-code-box', err: 'n-code-err'},
      password: {input: 'n-pass', box: 'n-pass-box', err: 'n-pass-err'},
      password2: {input: 'n-pass2', box: 'n-pass2-box', err: 'n-pass2-err'},
    },
  };

  // The field names the front speaks of; `password2` is the page's own check alone.
  const FRONT_FIELDS = new Set(['invite', 'username', 'code', 'password', 'terms', 'consent']);

  const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

  // An empty text clears the error.
  function setFieldError(mode, field, text) {
    const at = FIELDS[mode][field];
    const bad = typeof text === 'string' && text !== '';
    if (at.box) $(at.box).classList.toggle('is-bad', bad);
    if (bad) $(at.input).setAttribute('aria-invalid', 'true');
    else $(at.input).removeAttribute('aria-invalid');
    const line = $(at.err);
    line.replaceChildren();
    line.classList.remove('is-mended');
    line.removeAttribute('aria-hidden');
    if (bad) line.append(icon('warn'), make('span', null, text));
    show(line, bad);
    if (at.hint) show($(at.hint), !bad);
  }

  // A mended field's error leaves its field, but its line keeps its room, unseen and unread,
  // until the next press or verdict: a line that went would move the fields below it under the
  // pointer that mends them.
  function mendFieldError(mode, field) {
    const at = FIELDS[mode][field];
    if (at.box) $(at.box).classList.remove('is-bad');
    $(at.input).removeAttribute('aria-invalid');
    const line = $(at.err);
    line.classList.add('is-mended');
    line.setAttribute('aria-hidden', 'true');
  }

  // The fields of each form that show an error of the page's own check, and those that show a
  // verdict of the front.
  const ownErrors = {login: new Set(), register: new Set(), reset: new Set()};
  const verdicts = {login: new Set(), register: new Set(), reset: new Set()};
  // The form whose verdicts tell the wait after too many attempts; null when none is locked.
  let lockedForm = null;

  function clearFieldErrors(mode) {
    for (const field of Object.keys(FIELDS[mode])) setFieldError(mode, field, '');
    ownErrors[mode].clear();
    verdicts[mode].clear();
  }

  function drawBanner(id, banner) {
    const el = $(id);
    show(el, !!banner);
    if (!banner) return;
    el.classList.toggle('bad', banner.bad === true);
    el.querySelector('.title').textContent = banner.title;
    el.querySelector('.text').textContent = banner.text;
  }

  function drawSubmit(mode, busy, locked) {
    const f = FORMS[mode];
    const go = $(f.go);
    if (busy) go.replaceChildren(quiet(make('span', 'spin dark')), make('span', 'lbl', f.busy));
    else go.replaceChildren(make('span', 'lbl', f.idle));
    go.classList.toggle('is-busy', busy);
    go.classList.toggle('is-locked', locked && !busy);
    go.setAttribute('aria-disabled', busy || locked ? 'true' : 'false');
  }

  function selectTab(mode, focus) {
    const reg = mode === 'register';
    show($('auth-tabs'), mode !== 'reset');
    show($('auth-pair'), mode !== 'reset');
    for (const [id, on] of [['tab-login', !reg], ['tab-reg', reg]]) {
      $(id).setAttribute('aria-selected', on ? 'true' : 'false');
      $(id).tabIndex = on ? 0 : -1;
    }
    for (const m of Object.keys(FORMS)) show($(FORMS[m].form), m === mode);
    if (focus) $(reg ? 'tab-reg' : 'tab-login').focus();
  }

  function drawForm(form, bot) {
    for (const el of $('auth').querySelectorAll('.bot-name')) {
      setText(el, typeof bot === 'string' ? bot : '');
    }
    if (!changed('form', form)) return;
    const f = form && typeof form === 'object' ? form : {};
    // The front's verdicts take the place of every error shown, the page's own included.
    const on = typeof f.on === 'string' && own(FORMS, f.on) ? f.on : 'login';
    const busy = f.busy === true;
    selectTab(on, false);
    for (const mode of Object.keys(FIELDS)) clearFieldErrors(mode);
    for (const error of Array.isArray(f.errors) ? f.errors : []) {
      if (error && FRONT_FIELDS.has(error.field) && own(FIELDS[on], error.field)) {
        setFieldError(on, error.field, error.text);
        if (typeof error.text === 'string' && error.text !== '') verdicts[on].add(error.field);
      }
    }
    lockedForm = f.locked === true ? on : null;
    for (const mode of Object.keys(FORMS)) {
      drawBanner(FORMS[mode].banner, mode === on ? f.banner : null);
      drawSubmit(mode, mode === on && busy, mode === on && f.locked === true);
    }
    show($('l-lead'), !(on === 'login' && f.banner));
    for (const input of $('auth').querySelectorAll('input')) {
      if (input.type === 'checkbox') input.disabled = busy;
      else input.readOnly = busy;
    }
  }

  const marked = (id) => $(id).getAttribute('aria-disabled') === 'true';

  // What each form would send, read from its fields as they stand. The code fields show what is
  // typed in capitals, and the codes are capitals in groups: what goes out is the code the
  // player sees, in the shape the service knows.
  const VALUES = {
    login: () => ({username: $('l-user').value.trim(), password: $('l-pass').value}),
    register: () => ({
      invite: codeText($('r-code').value, 4), username: $('r-user').value.trim(),
      password: $('r-pass').value, again: $('r-pass2').value,
      terms: $('r-terms').checked, consent: $('r-consent').checked,
    }),
    reset: () => ({
      username: $('n-user').value.trim(), code: codeText($('n-code').value, 2),
      password: $('n-pass').value, again: $('n-pass2').value,
    }),
  };

  // Each form's own check of its values: the failing fields, in order, with their texts.
  const CHECKS = {
    // One error at a time: the first missing value.
    login: (v) => (v.username === '' ? [['username', 'Введите ник']] :
        v.password === '' ? [['password', 'Введите пароль']] : []),
    // Every failure at once.
    register: (v) => [
      v.invite === '' && ['invite', 'Введите код из приглашения'],
      v.username === '' && ['username', 'Введите ник'],
      v.password === '' && ['password', 'Введите пароль'],
      v.again !== v.password && ['password2', 'Пароли не совпадают'],
      !v.terms && ['terms', 'Нужно принять правила сервера'],
      !v.consent && ['consent', 'Нужно согласие на обработку персональных данных'],
    ].filter(Boolean),
    reset: (v) => [
      v.username === '' && ['username', 'Введите ник'],
      v.code === '' && ['code', 'Введите код из бота'],
      v.password === '' && ['password', 'Введите новый пароль'],
      v.password !== '' && v.again !== v.password && ['password2', 'Пароли не совпадают'],
    ].filter(Boolean),
  };

  // Clears the form's errors, runs its check on `values` and shows every failure; true when
  // there was none.
  function passes(mode, values) {
    clearFieldErrors(mode);
    const failures = CHECKS[mode](values);
    for (const [field, text] of failures) {
      setFieldError(mode, field, text);
      ownErrors[mode].add(field);
    }
    // A press whose errors do not all fit in the panel (long notes or verdicts with them) shows
    // the first one's field: the player reads them from there down.
    if (failures.length > 0) {
      const line = $(FIELDS[mode][failures[0][0]].err);
      (line.closest('.field') || line).scrollIntoView({block: 'nearest'});
    }
    return failures.length === 0;
  }

  // An error leaves as its field is mended, and none is added before the next press: a verdict
  // of the front once its field is edited (`input` is the element edited), an error of the
  // page's own check once its field passes the check again.
  function mend(mode, input) {
    if (mode !== lockedForm) {
      for (const field of [...verdicts[mode]]) {
        if (FIELDS[mode][field].input !== input.id) continue;
        mendFieldError(mode, field);
        verdicts[mode].delete(field);
      }
    }
    if (ownErrors[mode].size === 0) return;
    const failing = new Set(CHECKS[mode](VALUES[mode]()).map(([field]) => field));
    for (const field of [...ownErrors[mode]]) {
      if (failing.has(field)) continue;
      mendFieldError(mode, field);
      ownErrors[mode].delete(field);
    }
  }

  function sendLogin() {
    if (marked('l-go')) return;
    const v = VALUES.login();
    if (!passes('login', v)) return;
    send('login', {username: v.username, password: v.password});
    $('l-pass').value = '';
  }

  function sendRegister() {
    if (marked('r-go')) return;
    const v = VALUES.register();
    if (!passes('register', v)) return;
    // The passwords stay until the player is signed in: a refused invite or nick is mended in
    // its own field, not by typing both passwords again.
    send('register', {invite: v.invite, username: v.username, password: v.password,
                      acceptTerms: true, acceptConsent: true});
  }

  function sendReset() {
    if (marked('n-go')) return;
    const v = VALUES.reset();
    if (!passes('reset', v)) return;
    // As in the registration, the new passwords outlive a refused code.
    send('reset', {username: v.username, code: v.code, password: v.password});
  }

  // The passwords of the forms leave the page with the sign-in screen: the login's is emptied
  // as it is sent, the new ones of the registration and the reset once the player is in.
  const PASSWORDS = ['l-pass', 'r-pass', 'r-pass2', 'n-pass', 'n-pass2'];

  function forgetPasswords() {
    const typed = PASSWORDS.filter((id) => $(id).value !== '');
    if (typed.length === 0) return;
    for (const id of typed) $(id).value = '';
    pair('r');
    pair('n');
  }

  // Enter in a field and the submit buttons both come here; nothing is sent by the browser.
  for (const [id, sender] of [['f-login', sendLogin], ['f-reg', sendRegister],
                              ['f-reset', sendReset]]) {
    $(id).addEventListener('submit', (event) => {
      event.preventDefault();
      sender();
    });
  }

  // Typing, pasting and ticking all reach the form as input; a tick also as a change.
  for (const mode of Object.keys(FORMS)) {
    for (const type of ['input', 'change']) {
      $(FORMS[mode].form).addEventListener(type, (event) => mend(mode, event.target));
    }
  }

  $('tab-login').addEventListener('click', () => selectTab('login', false));
  $('tab-reg').addEventListener('click', () => selectTab('register', false));
  for (const id of ['tab-login', 'tab-reg']) {
    $(id).addEventListener('keydown', (event) => {
      if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
      event.preventDefault();
      selectTab(id === 'tab-login' ? 'register' : 'login', true);
    });
  }

  $('to-reg').addEventListener('click', () => {
    selectTab('register', false);
    $('r-code').focus();
  });

  $('forgot').addEventListener('click', () => {
    const nick = $('n-user');
    if (nick.value === '') nick.value = $('l-user').value.trim();
    selectTab('reset', false);
    $(nick.value !== '' ? 'n-code' : 'n-user').focus();
  });

  $('reset-back').addEventListener('click', () => {
    selectTab('login', false);
    $('l-user').focus();
  });

  $('reset-bot').addEventListener('click', () => send('account_act', {act: 'bot'}));

  // What the front says of an address the desktop did not open: the bot's under the reset
  // form's button, a document's under the registration's marks.
  const notes = {reset: linkNote('n-unopened'), register: linkNote('r-unopened')};
  $('reset-bot').after(notes.reset);
  $('r-consent-err').closest('.field').after(notes.register);

  // Long verdicts can push the panel past its height, and then it scrolls with its submit
  // button below the fold: while more lies below, the panel's foot fades (class `is-more`).
  // The panel's content changes size with errors, banners and the form shown.
  const authPanel = $('auth');
  const markFold = () => authPanel.classList.toggle('is-more',
      authPanel.scrollTop + authPanel.clientHeight < authPanel.scrollHeight - 1);
  authPanel.addEventListener('scroll', markFold, {passive: true});
  const folds = new ResizeObserver(markFold);
  for (const id of ['auth', 'f-login', 'f-reg', 'f-reset']) folds.observe($(id));

  // The documents open in the browser from the native side; a link inside a mark's label
  // neither navigates nor ticks the mark.
  for (const link of $('auth').querySelectorAll('[data-doc]')) {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      send('account_act', {act: link.dataset.doc});
    });
  }

  for (const id of ['r-terms', 'r-consent']) {
    $(id).addEventListener('change', () => $(`${id}-box`).classList.toggle('is-on', $(id).checked));
  }

  pair('r');
  pair('n');
  codeField($('r-code'), 4);
  codeField($('n-code'), 2);

  // The nick of the account signed in, while one is.
  let account = null;

  // Whoever signed in, by whichever form or a kept session, is the account the forms speak of
  // once the player signs out: the login's nick becomes the account's, and the reset's is
  // emptied, so that "Забыли пароль?" takes the account's nick rather than one typed before.
  function signedIn(view) {
    const nick = typeof view.nick === 'string' && view.nick !== '' ? view.nick : null;
    if (nick !== null && nick !== account) {
      $('l-user').value = nick;
      $('n-user').value = '';
    }
    account = nick;
  }

  window.Signin = {
    draw(view) {
      signedIn(view);
      if (view.screen !== 'login') forgetPasswords();
      drawForm(view.form, view.bot);
      for (const [place, note] of Object.entries(notes)) {
        drawLinkNote(note, view.screen === 'login' ? view.link_unopened : null, place);
      }
    },
  };
})();
