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

  // The parts of the main screen, the nick and the sign-in forms. The tabs, the main button and
  // the form rebuild elements or move the focus, so they redraw only when `changed` says so.
  function drawWorld(world) {}
  function drawPoster(world) {}
  function drawTabs(tabs) {}
  function drawButton(button) {}
  function drawLine(line) {}
  function drawNews(news, notice) {}
  function drawConsole(strip, version) {}
  function drawNick(nick) {}
  function drawForm(form) {}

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

    drawWorld(view.world);
    drawPoster(view.world);
    drawTabs(view.tabs);
    drawButton(view.button);
    drawLine(view.line);
    drawNews(view.news, view.notice);
    drawConsole(view.console, view.version);
    drawNick(view.nick);
    drawForm(view.form);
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
