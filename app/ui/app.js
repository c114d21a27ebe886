// app.js: the page's start, the drawing of views, the window buttons, the confirmation and the
// page-wide keys. Loaded last: the screens' scripts before it have made their globals and wired
// their handlers by then.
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
// screen on the window, so the order holds whatever order the scripts load in.
(() => {
  'use strict';

  const {$, show, send} = window.Dom;
  const changed = window.Dom.changes();
  const shell = window.shell;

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

  // --- the confirmation -------------------------------------------------------------------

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

  // --- the view ---------------------------------------------------------------------------

  // The parts of a view, drawn in this order, each from the whole view. The order is the one
  // the focus needs: a part drawn later may take it from one drawn before (the dialog and the
  // update card from the confirmation, the confirmation from the forms), and the login form's
  // nick field takes it last.
  const PARTS = [
    window.Main,
    window.Signin,
    {draw: (view) => drawConfirm(view.confirm)},
    window.Account,
    window.Bg,
    window.Settings,
    window.Crash,
    window.Update,
  ];

  // The last view drawn; null before the first.
  let current = null;

  function render(view) {
    if (!view || typeof view !== 'object') return;
    if (current && !(view.seq > current.seq)) return;
    const before = current ? current.screen : null;
    current = view;
    $('win').dataset.screen = view.screen;
    for (const part of PARTS) part.draw(view);
    if (view.screen === 'login' && before !== 'login' && !view.confirm) $('l-user').focus();
  }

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

  // The window comes onto the screen when the page says `shown`: until then the shell keeps it
  // mapped but off the screen, so that the engine paints, and the player sees what lies beneath.
  // `shown` therefore waits for a painted frame that holds the first view: the view's text asks
  // for its fonts only once it is laid out, and a font blocks the text it draws until it has
  // loaded, so the layout is asked for at once and the fonts awaited; then the frame that draws
  // the view, and the one after it, whose callback runs once that one has been painted. A page
  // the engine does not paint yet (its window not mapped) waits until it becomes visible. The
  // page sets no bound of its own: the shell shows the window after a bound of its own whether
  // or not `shown` came.
  const nextFrame = () => new Promise((done) => requestAnimationFrame(done));

  async function firstViewPainted() {
    void document.body.getBoundingClientRect();
    try {
      await document.fonts.ready;
    } catch {
      // The text is drawn in the fonts that did load.
    }
    if (document.visibilityState !== 'visible') {
      await new Promise((done) => {
        const seen = () => {
          if (document.visibilityState !== 'visible') return;
          document.removeEventListener('visibilitychange', seen);
          done();
        };
        document.addEventListener('visibilitychange', seen);
      });
    }
    await nextFrame();
    await nextFrame();
  }

  (async () => {
    // The listener and the view are asked for together, not one after the other: the shell
    // takes the calls in the order they were made, so the listener is in place before the view
    // is answered and no view published after that answer is missed, while the first view comes
    // one round trip sooner. (The page's first frame keeps the engine busy meanwhile, and each
    // answer waits for it.)
    const listening = shell.listen('view', render);
    const first = shell.invoke('view', {});
    first.catch(() => {});
    try {
      await listening;
    } catch {
      // No events: the reply of `view` is then the one picture the page gets.
    }
    try {
      render(await first);
    } catch {
      // The events that do arrive are drawn all the same.
    }
    await firstViewPainted();
    send('shown');
  })();
})();
