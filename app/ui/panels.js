// panels.js: the settings and trust sheets and the crash screen.
(() => {
  'use strict';

  const $ = (id) => document.getElementById(id);

  const show = (el, on) => {
    if (on) el.removeAttribute('hidden');
    else el.setAttribute('hidden', '');
  };

  const screen = () => $('win').dataset.screen;

  function closeSheet() {
    show($('settings'), false);
    show($('trust'), false);
    $('win').classList.remove('has-sheet');
    $('gear').classList.remove('is-on');
    $('gear').setAttribute('aria-expanded', 'false');
    show($('dim'), screen() === 'crash' || screen() === 'update');
  }

  // The last of the Escape handlers: on the window, so that every handler of an element or of
  // the document has seen the key first; a handled Escape is theirs.
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    if (!$('menu').hidden || !$('confirm').hidden) return;
    if ($('win').classList.contains('has-sheet')) {
      event.preventDefault();
      closeSheet();
    } else if (screen() === 'crash') {
      event.preventDefault();
      window.shell.invoke('crash_act', {act: 'leave'}).catch(() => {});
    }
  });

  window.Panels = {
    draw(view) {},
  };
})();
