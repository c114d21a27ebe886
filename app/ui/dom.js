// dom.js: the helpers every script of the page shares, loaded first, as `window.Dom`.
//
// The screens' scripts take what they use from here and keep no copies of their own. Two
// behaviours of password fields live here too, because the sign-in forms and the account dialog
// both have them: the eye beside a password, and the check of a new password and its repetition.
//
// Every text handed to these helpers is set as text; nothing here parses markup. The only
// markup added is the document's own constant icons, cloned from its templates.
(() => {
  'use strict';

  // The element with that id.
  const $ = (id) => document.getElementById(id);

  // A new element; the class is set when given, the text (an empty one included) as text.
  const make = (tag, cls, text) => {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text !== undefined && text !== null) el.textContent = text;
    return el;
  };

  // Shown or hidden through the `hidden` attribute alone (it works on SVG elements too).
  const show = (el, on) => {
    if (on) el.removeAttribute('hidden');
    else el.setAttribute('hidden', '');
  };

  // Hidden from assistive technology; returns the element.
  const quiet = (el) => {
    el.setAttribute('aria-hidden', 'true');
    return el;
  };

  // Sets a text only when it differs, so a polite announcement is not repeated for a view that
  // left it as it was.
  const setText = (el, text) => {
    if (el.textContent !== text) el.textContent = text;
  };

  // A fresh copy of one of the document's constant icons.
  const icon = (key) => $(`i-${key}`).content.firstElementChild.cloneNode(true);

  // A command whose reply the page does not read: the next view tells what happened.
  const send = (name, args) => {
    window.shell.invoke(name, args || {}).catch(() => {});
  };

  // A fresh memory of what was drawn: the returned `changed(part, value)` is true when the JSON
  // text of `value` differs from the one recorded for `part`, and then records it. Each screen
  // makes its own, so two screens may name a part alike (the crash screen's and the settings'
  // "report") without one hiding the other's change.
  const changes = () => {
    const drawn = new Map();
    return (part, value) => {
      const text = JSON.stringify(value === undefined ? null : value);
      if (drawn.get(part) === text) return false;
      drawn.set(part, text);
      return true;
    };
  };

  // Rich text: a bold element for each strong span, a text node for each other, in order.
  const pieces = (spans) => (Array.isArray(spans) ? spans : []).map((span) =>
    (span.strong ? make('b', null, span.text) : document.createTextNode(span.text)));

  // The same pieces in one span.
  const spans = (list) => {
    const out = make('span');
    out.append(...pieces(list));
    return out;
  };

  // --- password fields ----------------------------------------------------------------------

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

  // The check of a new password and its repetition (`<prefix>-pass`, `<prefix>-pass2`): the
  // layout warning under them and the tick of a repetition that matches. It runs on every
  // input in either field; `pair` runs it once more and returns it, so a form that empties the
  // fields can bring the marks up to date.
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
        warn.append(icon('warn'), make('span', null, LAYOUT));
      }
      show(warn, russian);
      show(tick, again.value !== '' && again.value === pass.value);
    };
    pass.addEventListener('input', check);
    again.addEventListener('input', check);
    pairs.set(prefix, check);
    check();
    return check;
  }

  window.Dom = Object.freeze(
      {$, make, show, quiet, setText, icon, send, changes, pieces, spans, pair});
})();
