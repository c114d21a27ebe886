// dom.js: the helpers every script of the page shares, loaded first, as `window.Dom`.
//
// The screens' scripts take what they use from here and keep no copies of their own. Two
// behaviours of password fields live here too, because the sign-in forms and the account dialog
// both have them: the eye beside a password, and the check of a new password and its repetition;
// the shape of the network's codes, which the same forms and the dialog take; and the note of an
// address the desktop did not open, which the sign-in forms, the dialog and the update card
// show.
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

  // Takes back the error under a repetition field, with its marks on the field's box.
  function withdraw(prefix) {
    const line = $(`${prefix}-pass2-err`);
    const box = $(`${prefix}-pass2-box`);
    if (!line || line.hidden) return;
    line.replaceChildren();
    show(line, false);
    if (box) box.classList.remove('is-bad');
    $(`${prefix}-pass2`).removeAttribute('aria-invalid');
  }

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
      const same = again.value !== '' && again.value === pass.value;
      show(tick, same);
      // The repetition's error is only ever the page's own "the passwords differ": once they
      // agree it is withdrawn, so it never stands beside the tick that says they agree.
      if (same) withdraw(prefix);
    };
    pass.addEventListener('input', check);
    again.addEventListener('input', check);
    pairs.set(prefix, check);
    check();
    return check;
  }

  // --- the network's codes ------------------------------------------------------------------

  // A code of the network (the invitation XXXX-XXXX-XXXX-XXXX, the bot's XXXX-XXXX) as the
  // service knows it: capitals and digits in groups of four joined by dashes. A player may type
  // it in small letters, without the dashes, or with blanks or another dash between the groups;
  // a text that is not a whole code of `groups` groups is only put in capitals, for the service
  // to judge.
  const DASHES = /[\s\-\u2010-\u2015\u2212]/g;
  const WHOLE = /^[A-Z0-9]+$/;

  // The code in its shape when `text` is a whole code of `groups` groups, else null.
  function wholeCode(text, groups) {
    const bare = text.trim().toUpperCase().replace(DASHES, '');
    if (bare.length !== groups * 4 || !WHOLE.test(bare)) return null;
    return bare.match(/.{4}/g).join('-');
  }

  const codeText = (text, groups) => wholeCode(text, groups) ?? text.trim().toUpperCase();

  // A code field shows a whole code in the code's own shape as soon as it is whole, typed or
  // pasted; a code still being typed is left as it is, so the caret stays where the player put
  // it.
  function codeField(input, groups) {
    const tidy = () => {
      const shaped = wholeCode(input.value, groups);
      if (shaped === null || shaped === input.value) return;
      const kept = shaped.length === input.value.length && document.activeElement === input;
      const [from, to] = [input.selectionStart, input.selectionEnd];
      input.value = shaped;
      if (kept) input.setSelectionRange(from, to);
    };
    input.addEventListener('input', tidy);
    input.addEventListener('change', tidy);
  }

  // --- an address the desktop did not open -------------------------------------------------

  // The note a place keeps for an address the desktop did not open when the player pressed for
  // it (no program for web addresses): what happened, then the address whole in a read-only
  // field, so that the player can copy it; the field selects all it holds as it takes the
  // focus. Hidden until `drawLinkNote` gives it a note of its place.
  function linkNote(id) {
    const note = make('div', 'unopened');
    note.id = id;
    note.setAttribute('role', 'alert');
    show(note, false);
    const text = make('p', 'text');
    text.id = `${id}-text`;
    const address = make('textarea', 'address');
    address.id = `${id}-address`;
    address.readOnly = true;
    address.rows = 2;
    address.spellcheck = false;
    address.setAttribute('aria-labelledby', text.id);
    address.addEventListener('focus', () => address.select());
    note.append(text, address);
    return note;
  }

  // Shows the view's `link_unopened` in `note` when it is about `place`, else hides the note and
  // lets go of the address it held (a bot link signs its holder in).
  function drawLinkNote(note, unopened, place) {
    const here = !!unopened && typeof unopened === 'object' && unopened.place === place &&
        typeof unopened.text === 'string' && typeof unopened.address === 'string';
    const address = note.querySelector('.address');
    if (!here) {
      address.value = '';
      show(note, false);
      return;
    }
    setText(note.querySelector('.text'), unopened.text);
    if (address.value !== unopened.address) address.value = unopened.address;
    show(note, true);
  }

  window.Dom = Object.freeze({$, make, show, quiet, setText, icon, send, changes, pieces, spans,
                              pair, codeText, codeField, linkNote, drawLinkNote});
})();
