// app.js: the page's start, the drawing of views, the window buttons, the confirmation and the
// page-wide keys. Loaded last: the modules before it (bg.js, panels.js, update.js, account.js)
// have made their globals and wired their handlers by then.
//
// The page decides nothing: it draws the newest view the native side published and sends the
// player's presses back as commands through `window.shell`. Views are ordered by `seq` alone;
// the reply of `view` and the "view" events may arrive in any order, and a view whose `seq` is
// not greater than the one drawn last is dropped, even when its contents differ.
//
// Every text of a view enters the page as text (textContent, text nodes), never as markup; the
// only markup the scripts add is the constant icons, cloned from the document's templates.
//
// Escape is shared by several handlers; the first that takes it marks it handled with
// preventDefault, and those after it leave a handled Escape alone: the confirmation and the
// account dialog on their own elements, the nick menu on the document, the sheets and the crash
// screen on the window (panels.js), so the order holds whatever order the scripts load in.
(() => {
  'use strict';

  const shell = window.shell;

  // --- helpers ----------------------------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  const make = (tag, cls, text) => {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text !== undefined && text !== null) el.textContent = text;
    return el;
  };

  const show = (el, on) => {
    if (on) el.removeAttribute('hidden');
    else el.setAttribute('hidden', '');
  };

  const quiet = (el) => {
    el.setAttribute('aria-hidden', 'true');
    return el;
  };

  // For each named part, the JSON text of the value drawn last.
  const drawn = new Map();

  const changed = (part, value) => {
    const text = JSON.stringify(value === undefined ? null : value);
    if (drawn.get(part) === text) return false;
    drawn.set(part, text);
    return true;
  };

  // A command whose reply the page does not read: the next view tells what happened.
  const send = (name, args) => {
    shell.invoke(name, args || {}).catch(() => {});
  };

  // A fresh copy of one of the document's constant icons.
  const icon = (key) => $(`i-${key}`).content.firstElementChild.cloneNode(true);

  // --- the window -------------------------------------------------------------------------

  const root = document.documentElement;
  if (/\bWindows\b/.test(navigator.userAgent)) root.dataset.os = 'windows';
  // The page draws the window's buttons wherever the window has no caption of its own: always
  // on Windows, and wherever the shell says its window is frameless.
  if (root.dataset.os === 'windows' || shell.ownCaption === false) root.dataset.caption = 'page';

  const top = document.querySelector('.top');
  const mark = document.querySelector('.mark');
  top.setAttribute(shell.dragRegion, '');
  mark.setAttribute(shell.dragRegion, '');

  $('win-min').addEventListener('click', () => send('minimize'));
  $('win-close').addEventListener('click', () => send('close'));

  // --- the view ---------------------------------------------------------------------------

  // The last view drawn; null before the first.
  let current = null;

  // --- the main screen --------------------------------------------------------------------
  //
  // The world sign over its poster, the tabs, the main button with the ready line under it, the
  // news with the catalog's notice, and the console strip. The tabs and the main button
  // rebuild elements, so they redraw only when `changed` says so: during a download the view
  // comes up to ten times a second, and a button rebuilt for nothing would flicker and lose
  // the press under the pointer.

  // The index of the news item shown; views never reset it, a shorter list only lowers it.
  let newsAt = 0;

  // The content hashes the background trusts: exactly 64 lower-case hex digits. Anything else
  // is no picture, so no outside text ever becomes part of an address.
  const HASH = /^[0-9a-f]{64}$/;

  function drawWorld(world) {
    const on = !!world;
    for (const id of ['kicker', 'logo', 'tagline']) show($(id), on);
    drawPoster(on ? world.poster : null);
    if (!on) return;
    $('kicker').textContent = world.kicker;
    $('logo').setAttribute('aria-label', world.title);
    $('logo-first').textContent = world.first;
    $('logo-number').textContent = world.number;
    $('logo-rest').textContent = world.rest;
    show($('logo-rest'), world.rest !== '');
    $('tagline').textContent = world.tagline;
    show($('tagline'), world.tagline !== '');
  }

  const poster = $('poster');
  // Only the picture now asked for may show or hide it: an answer for an address already left
  // behind changes nothing.
  const posterSrc = () => poster.dataset.src || '';
  poster.addEventListener('load', () => {
    if (posterSrc() !== '' && poster.getAttribute('src') === posterSrc()) show(poster, true);
  });
  poster.addEventListener('error', () => {
    if (poster.getAttribute('src') === posterSrc()) show(poster, false);
  });

  function drawPoster(hash) {
    const src = typeof hash === 'string' && HASH.test(hash) ? shell.address(hash, 'art') : '';
    if (src === posterSrc()) return;
    poster.dataset.src = src;
    if (src === '') {
      show(poster, false);
      poster.removeAttribute('src');
      return;
    }
    // The picture shown so far stays until the new one has loaded or failed.
    poster.setAttribute('src', src);
  }

  // The longest tab name that never shrinks, in letters; the width of the fade at the tab
  // strip's cut edges, in pixels (as the sheets draw it).
  const SHORT_TAB = 12;
  const TAB_FADE = 48;

  function drawTabs(tabs) {
    if (!changed('tabs', tabs)) return;
    const strip = $('tabs');
    strip.replaceChildren();
    for (const tab of tabs || []) {
      const el = make('button', 'world-tab');
      el.type = 'button';
      el.setAttribute('role', 'tab');
      el.setAttribute('aria-selected', tab.selected ? 'true' : 'false');
      // Many long names shrink the tabs: a short name stays whole (a "Мир 9" cut to "Мир…"
      // tells nothing), a long one gives up its end first and keeps its first word and an
      // ellipsis (the sheets hold the tab to `--first` letters of the monospaced face), and the
      // whole name shows on hover.
      const name = String(tab.title).trim();
      const words = name.split(/\s+/);
      const letters = [...name].length;
      el.style.setProperty('--first', String(
          words.length === 1 || letters <= SHORT_TAB ? letters : [...words[0]].length + 1));
      el.title = tab.title;
      el.append(icon('world'), make('span', 'title', tab.title));
      strip.append(el);
    }
    const soon = make('button', 'world-tab');
    soon.type = 'button';
    soon.disabled = true;
    soon.setAttribute('role', 'tab');
    soon.setAttribute('aria-selected', 'false');
    soon.append(quiet(make('span', 'sq')), make('span', 'title', 'Скоро'));
    strip.append(soon);
    keepSelectedTab();
  }

  // Where even the first words do not fit, the strip scrolls sideways: the selected world is
  // brought into it clear of the fade of the strip's cut edges. The tabs' widths change again
  // when the page's face has loaded (a busy machine lays them out first in the fallback face)
  // or the window's size changes, so the strip is watched and the selected tab kept in view.
  const tabSizes = new ResizeObserver(() => keepSelectedTab());
  tabSizes.observe($('tabs'));
  let watchedTab = null;

  function keepSelectedTab() {
    const strip = $('tabs');
    const selected = strip.querySelector('[aria-selected="true"]');
    if (selected !== watchedTab) {
      if (watchedTab) tabSizes.unobserve(watchedTab);
      if (selected) tabSizes.observe(selected);
      watchedTab = selected;
    }
    if (selected) {
      const box = strip.getBoundingClientRect();
      const tab = selected.getBoundingClientRect();
      if (tab.right > box.right - TAB_FADE) strip.scrollLeft += tab.right - box.right + TAB_FADE;
      else if (tab.left < box.left + TAB_FADE) strip.scrollLeft -= box.left + TAB_FADE - tab.left;
    }
    markTabEdges();
  }

  function markTabEdges() {
    const strip = $('tabs');
    strip.classList.toggle('cut-start', strip.scrollLeft > 1);
    strip.classList.toggle('cut-end',
                           strip.scrollLeft + strip.clientWidth < strip.scrollWidth - 1);
  }
  $('tabs').addEventListener('scroll', markTabEdges, {passive: true});
  // A mouse wheel turns the strip sideways where it scrolls.
  $('tabs').addEventListener('wheel', (event) => {
    const strip = $('tabs');
    if (strip.scrollWidth <= strip.clientWidth) return;
    event.preventDefault();
    strip.scrollLeft += event.deltaY + event.deltaX;
  }, {passive: false});

  // The looks of the main button by kind: its classes and the form of its content.
  const LOOKS = {
    play: {cls: 'btn btn-primary', form: 'lead', icon: 'play'},
    install: {cls: 'btn btn-primary', form: 'lead', icon: 'down'},
    update: {cls: 'btn btn-primary is-long', form: 'lead', icon: 'again'},
    load: {cls: 'btn is-load', form: 'bar', icon: 'down'},
    verify: {cls: 'btn is-load', form: 'bar', icon: 'check'},
    launch: {cls: 'btn btn-primary is-busy', form: 'spin', mark: 'spin dark'},
    ingame: {cls: 'btn is-quiet', form: 'led', mark: 'led'},
    restart: {cls: 'btn is-quiet is-long', form: 'spin', mark: 'spin'},
    offline: {cls: 'btn is-quiet is-action is-long', form: 'bare', icon: 'again'},
    stale: {cls: 'btn is-quiet is-long', form: 'led', mark: 'led warn'},
    held: {cls: 'btn is-quiet is-long', form: 'led', mark: 'led warn'},
    error: {cls: 'btn is-quiet is-long', form: 'led', mark: 'led bad'},
    wait: {cls: 'btn is-quiet', form: 'spin', mark: 'spin'},
  };

  // The document's template of each icon the button uses.
  const ICONS = {play: 'play', down: 'down', again: 'again', check: 'tick'};

  // One row of the loading bar: the icon and the label at the left, the share or a spinner at
  // the right.
  function barRow(look, button) {
    const left = make('span');
    left.append(icon(ICONS[look.icon]), document.createTextNode(button.label));
    const known = typeof button.progress === 'number';
    const right = known ? make('span', 'num', `${button.progress} %`) :
        quiet(make('span', 'spin'));
    const row = make('span', 'row');
    row.append(left, right);
    return row;
  }

  function drawButton(button) {
    if (!changed('button', button)) return;
    const play = $('play');
    const b = button || {kind: 'wait', label: '', progress: null, enabled: false};
    const look = Object.prototype.hasOwnProperty.call(LOOKS, b.kind) ? LOOKS[b.kind] : LOOKS.wait;
    play.className = look.cls;
    play.replaceChildren();
    play.style.removeProperty('--p');
    if (look.form === 'bar') {
      const share = typeof b.progress === 'number' ? b.progress : 0;
      play.style.setProperty('--p', `${share}%`);
      const ink = quiet(make('span', 'ink'));
      ink.append(barRow(look, b));
      play.append(make('span', 'fill'), barRow(look, b), ink);
    } else if (look.form === 'lead') {
      const lead = make('span', 'lbl');
      lead.append(icon(ICONS[look.icon]));
      play.append(lead, make('span', 'lbl', b.label));
    } else if (look.form === 'spin') {
      play.append(quiet(make('span', look.mark)), make('span', 'lbl', b.label));
    } else if (look.form === 'led') {
      play.append(quiet(make('span', look.mark)), make('span', null, b.label));
    } else {
      play.append(icon(ICONS[look.icon]), make('span', null, b.label));
    }
    // The kind as drawn is what a press sends back, a kind this page does not know included.
    play.dataset.kind = String(b.kind);
    play.setAttribute('aria-disabled', b.enabled ? 'false' : 'true');
  }

  // Sets a text only when it differs, so the polite announcement of the ready line is not
  // repeated for a view that left it as it was.
  const setText = (el, text) => {
    if (el.textContent !== text) el.textContent = text;
  };

  function drawLine(line) {
    const l = line || {title: '', detail: '', act: null};
    setText($('ready-title'), l.title);
    setText($('ready-detail'), l.detail);
    const act = $('ready-act');
    show(act, !!l.act);
    if (!l.act) return;
    setText(act, l.act.label);
    act.dataset.id = l.act.id;
  }

  function drawNews(news, notice) {
    const items = Array.isArray(news) ? news : [];
    const noticed = typeof notice === 'string' && notice !== '';
    show($('notice'), noticed);
    $('notice-text').textContent = noticed ? notice : '';
    show($('news-box'), items.length > 0);
    show($('news'), items.length > 0 || noticed);
    if (items.length === 0) return;
    if (newsAt > items.length - 1) newsAt = items.length - 1;
    const item = items[newsAt];
    $('news-time').textContent = item.day;
    $('news-time').dateTime = item.date;
    $('news-title').textContent = item.title;
    $('news-body').textContent = item.body;
    show($('news-body'), item.body !== '');
    $('news-at').textContent = String(newsAt + 1);
    $('news-count').textContent = String(items.length);
    show($('pager'), items.length > 1);
  }

  function turnNews(step) {
    if (!current || !Array.isArray(current.news) || current.news.length === 0) return;
    const count = current.news.length;
    newsAt = (((newsAt + step) % count) + count) % count;
    drawNews(current.news, current.notice);
  }

  $('news-prev').addEventListener('click', () => turnNews(-1));
  $('news-next').addEventListener('click', () => turnNews(1));

  function drawConsole(strip, version) {
    const c = strip || {led: 'off', state: '', players: '', ping: '', build: ''};
    $('c-led').className = c.led === 'ok' ? 'led' : `led ${c.led}`;
    $('c-state').textContent = c.state;
    $('c-players').textContent = c.players;
    $('c-ping').textContent = c.ping;
    $('c-build').textContent = c.build;
    $('c-version').textContent = version;
  }

  // A press sends the kind drawn last; a button marked disabled sends nothing.
  $('play').addEventListener('click', () => {
    const play = $('play');
    if (play.getAttribute('aria-disabled') === 'true' || !play.dataset.kind) return;
    send('press', {kind: play.dataset.kind});
  });

  $('ready-act').addEventListener('click', () => {
    const id = $('ready-act').dataset.id;
    if (id) send('act', {id});
  });

  // The nick on every view: the button's name and the menu's; without a nick the menu closes.
  function drawNick(nick) {
    const name = typeof nick === 'string' ? nick : '';
    $('nick-name').textContent = name;
    $('menu-name').textContent = name;
    $('nick').setAttribute('aria-label', name === '' ? 'Аккаунт' : `Аккаунт ${name}`);
    if (name === '' && !$('menu').hidden) closeMenu();
  }

  // --- the sign-in panel ------------------------------------------------------------------
  //
  // Three forms: login, registration by an invitation code, and a new password by the bot's
  // code. The page checks only what it can see (filled fields, two equal passwords, the ticked
  // marks); every other verdict is the front's and arrives in the view's `form`. A password
  // stays in its field only until it is sent.

  // Each form's elements: the form, its banner, its submit button with its idle and busy texts.
  const FORMS = {
    login: {form: 'f-login', banner: 'l-banner', go: 'l-go', idle: 'Войти', busy: 'Вход…'},
    register: {form: 'f-reg', banner: 'r-banner', go: 'r-go', idle: 'Создать аккаунт',
               busy: 'Создаю аккаунт…'},
    reset: {form: 'f-reset', banner: 'n-banner', go: 'n-go', idle: 'Сменить пароль и войти',
            busy: 'Меняю пароль…'},
  };

  // Each form's error fields: the field's box (none for the marks), its error line and the
  // hint that an error replaces.
  const FIELDS = {
    login: {
      username: {box: 'l-user-box', err: 'l-user-err'},
      password: {box: 'l-pass-box', err: 'l-pass-err'},
    },
    register: {
      invite: {box: 'r-code-box', err: 'r-code-err', hint: 'r-code-hint'},
      username: {box: 'r-user-box', err: 'r-user-err'},
      password: {box: 'r-pass-box', err: 'r-pass-err'},
      password2: {box: 'r-pass2-box', err: 'r-pass2-err'},
      terms: {box: null, err: 'r-terms-err'},
      consent: {box: null, err: 'r-consent-err'},
    },
    reset: {
      username: {box: 'n-user-box', err: 'n-user-err'},
      code: {box: 'n-code-box', err: 'n-code-err'},
      password: {box: 'n-pass-box', err: 'n-pass-err'},
      password2: {box: 'n-pass2-box', err: 'n-pass2-err'},
    },
  };

  // The field names the front speaks of; `password2` is the page's own check alone.
  const FRONT_FIELDS = new Set(['invite', 'username', 'code', 'password', 'terms', 'consent']);

  const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

  // An empty text clears the error.
  function setFieldError(mode, field, text) {
    const at = FIELDS[mode][field];
    const bad = typeof text === 'string' && text !== '';
    if (at.box) {
      $(at.box).classList.toggle('is-bad', bad);
      const input = $(at.box).querySelector('input');
      if (bad) input.setAttribute('aria-invalid', 'true');
      else input.removeAttribute('aria-invalid');
    }
    const line = $(at.err);
    line.replaceChildren();
    if (bad) line.append(icon('warn'), make('span', null, text));
    show(line, bad);
    if (at.hint) show($(at.hint), !bad);
  }

  function clearFieldErrors(mode) {
    for (const field of Object.keys(FIELDS[mode])) setFieldError(mode, field, '');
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
    const on = typeof f.on === 'string' && own(FORMS, f.on) ? f.on : 'login';
    const busy = f.busy === true;
    selectTab(on, false);
    for (const mode of Object.keys(FIELDS)) clearFieldErrors(mode);
    for (const error of Array.isArray(f.errors) ? f.errors : []) {
      if (error && FRONT_FIELDS.has(error.field) && own(FIELDS[on], error.field)) {
        setFieldError(on, error.field, error.text);
      }
    }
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

  // Sets the failures found, in order, and tells whether there were none.
  function passes(mode, failures) {
    for (const [field, text] of failures) setFieldError(mode, field, text);
    return failures.length === 0;
  }

  function sendLogin() {
    if (marked('l-go')) return;
    const username = $('l-user').value.trim();
    const password = $('l-pass').value;
    clearFieldErrors('login');
    // One error at a time: the first missing value.
    if (username === '') return setFieldError('login', 'username', 'Введите ник');
    if (password === '') return setFieldError('login', 'password', 'Введите пароль');
    send('login', {username, password});
    $('l-pass').value = '';
  }

  function sendRegister() {
    if (marked('r-go')) return;
    const invite = $('r-code').value.trim();
    const username = $('r-user').value.trim();
    const password = $('r-pass').value;
    const again = $('r-pass2').value;
    const terms = $('r-terms').checked;
    const consent = $('r-consent').checked;
    clearFieldErrors('register');
    const failures = [];
    if (invite === '') failures.push(['invite', 'Введите код из приглашения']);
    if (username === '') failures.push(['username', 'Введите ник']);
    if (password === '') failures.push(['password', 'Введите пароль']);
    if (again !== password) failures.push(['password2', 'Пароли не совпадают']);
    if (!terms) failures.push(['terms', 'Нужно принять правила сервера']);
    if (!consent) failures.push(['consent', 'Нужно согласие на обработку персональных данных']);
    if (!passes('register', failures)) return;
    send('register', {invite, username, password, acceptTerms: true, acceptConsent: true});
    $('r-pass').value = '';
    $('r-pass2').value = '';
    window.Account.pair('r');
  }

  function sendReset() {
    if (marked('n-go')) return;
    const username = $('n-user').value.trim();
    const code = $('n-code').value.trim();
    const password = $('n-pass').value;
    const again = $('n-pass2').value;
    clearFieldErrors('reset');
    const failures = [];
    if (username === '') failures.push(['username', 'Введите ник']);
    if (code === '') failures.push(['code', 'Введите код из бота']);
    if (password === '') failures.push(['password', 'Введите новый пароль']);
    if (password !== '' && again !== password) failures.push(['password2', 'Пароли не совпадают']);
    if (!passes('reset', failures)) return;
    send('reset', {username, code, password});
    $('n-pass').value = '';
    $('n-pass2').value = '';
    window.Account.pair('n');
  }

  // Enter in a field and the submit buttons both come here; nothing is sent by the browser.
  for (const [id, sender] of [['f-login', sendLogin], ['f-reg', sendRegister],
                              ['f-reset', sendReset]]) {
    $(id).addEventListener('submit', (event) => {
      event.preventDefault();
      sender();
    });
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

  window.Account.pair('r');
  window.Account.pair('n');

  // --- end of the sign-in panel -----------------------------------------------------------

  function drawConfirm(confirm) {
    if (!changed('confirm', confirm)) return;
    const on = !!confirm;
    show($('confirm-dim'), on);
    show($('confirm'), on);
    if (!on) return;
    $('confirm-h').textContent = confirm.title;
    $('confirm-text').textContent = confirm.text;
    $('confirm-yes-label').textContent = confirm.yes;
    $('confirm-no').focus();
  }

  function render(view) {
    if (!view || typeof view !== 'object') return;
    if (current && !(view.seq > current.seq)) return;
    const before = current ? current.screen : null;
    current = view;
    $('win').dataset.screen = view.screen;
    if (before !== view.screen) markTabEdges();

    drawWorld(view.world);
    drawTabs(view.tabs);
    drawButton(view.button);
    drawLine(view.line);
    drawNews(view.news, view.notice);
    drawConsole(view.console, view.version);
    drawNick(view.nick);
    drawForm(view.form, view.bot);
    drawConfirm(view.confirm);
    window.Account.draw(view);
    window.Bg.draw(view.world, view.still);
    window.Panels.draw(view);
    window.Update.draw(view.update);

    if (view.screen === 'login' && before !== 'login' && !view.confirm) $('l-user').focus();
  }

  // --- the confirmation -------------------------------------------------------------------

  $('confirm-yes').addEventListener('click', () => send('confirm', {yes: true}));
  $('confirm-no').addEventListener('click', () => send('confirm', {yes: false}));

  // The focus stays on the two buttons; the confirmation stays until a view drops it.
  $('confirm').addEventListener('keydown', (event) => {
    if (event.defaultPrevented) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      send('confirm', {yes: false});
    } else if (event.key === 'Tab') {
      event.preventDefault();
      const yes = $('confirm-yes');
      (document.activeElement === yes ? $('confirm-no') : yes).focus();
    }
  });

  // --- the nick menu ----------------------------------------------------------------------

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

  // --- the context menu -------------------------------------------------------------------

  const TEXT_INPUTS = new Set(['text', 'password', 'search', 'email', 'url', 'tel', 'number']);

  const isField = (el) =>
      el instanceof HTMLTextAreaElement ||
      (el instanceof HTMLInputElement && TEXT_INPUTS.has(el.type));

  // The web view's own menu only where text is typed; elsewhere it would offer reloading and
  // inspecting the page.
  document.addEventListener('contextmenu', (event) => {
    if (!isField(event.target)) event.preventDefault();
  });

  // --- the start --------------------------------------------------------------------------

  (async () => {
    try {
      await shell.listen('view', render);
    } catch {
      // No events: the reply of `view` is then the one picture the page gets.
    }
    try {
      render(await shell.invoke('view', {}));
    } catch {
      // The events that do arrive are drawn all the same.
    }
    send('shown');
  })();
})();
