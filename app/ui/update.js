// update.js: the launcher's update card.
//
// The card stands over every screen while the view carries `update`. Its versions and release
// notes come from the update addresses, so every text is set as text only. The card is
// rebuilt only when it changed: during a download the view comes many times a second and a
// rebuilt button would lose the press under the pointer.
(() => {
  'use strict';

  const {$, make, show, quiet, icon, send, spans, linkNote, drawLinkNote} = window.Dom;

  // The card of the last view (null without one) and the JSON text of the card drawn last.
  let shown = null;
  let drawn = null;

  // The site (or folder) the desktop did not open: under the buttons that asked for it.
  const note = linkNote('up-unopened');
  $('up-acts').after(note);

  function barRow(bar) {
    const left = make('span');
    left.append(icon('down'), document.createTextNode(bar.label));
    const row = make('span', 'row');
    row.append(left, make('span', 'num', `${bar.percent} %`));
    return row;
  }

  function drawBar(bar) {
    const load = $('up-load');
    load.style.setProperty('--p', `${bar.percent}%`);
    load.setAttribute('aria-valuenow', String(bar.percent));
    load.setAttribute('aria-valuetext', `${bar.label}, ${bar.percent} %`);
    const ink = quiet(make('span', 'ink'));
    ink.append(barRow(bar));
    load.replaceChildren(make('span', 'fill'), barRow(bar), ink);
    $('up-left').textContent = bar.left;
    $('up-right').textContent = bar.right;
  }

  function drawChoice(button, choice, text) {
    show(button, !!choice);
    if (!choice) {
      delete button.dataset.act;
      return;
    }
    button.dataset.act = choice.act;
    text.textContent = choice.label;
  }

  function drawCard(update) {
    const before = shown;
    shown = update || null;
    const card = $('update');
    show(card, !!shown);
    if (!shown) return;
    // A card that comes back after none had shown takes the focus even when it is drawn as
    // before: the focus it held was lost when it was hidden.
    const focus = !before || before.look !== shown.look;
    const text = JSON.stringify(shown);
    if (text !== drawn) {
      drawn = text;
      const u = shown;
      card.dataset.look = u.look;
      $('up-k').textContent = u.kicker;
      $('up-h').textContent = u.title;
      $('up-lead').textContent = u.lead;

      show($('up-drag'), u.look === 'move');
      $('up-source').textContent = u.source;

      show($('up-versions'), u.look === 'mandatory');
      $('up-from').textContent = u.from;
      const to = typeof u.to === 'string';
      show($('up-to'), to);
      $('up-to').textContent = to ? u.to : '';

      const what = Array.isArray(u.what) ? u.what : [];
      show($('up-what'), what.length > 0);
      $('up-what').replaceChildren(...what.map((item) => make('li', null, item)));
      const steps = Array.isArray(u.steps) ? u.steps : [];
      show($('up-steps'), steps.length > 0);
      $('up-steps').replaceChildren(...steps.map((s) => {
        const item = make('li');
        item.append(spans(s));
        return item;
      }));

      show($('up-bar'), !!u.bar);
      if (u.bar) drawBar(u.bar);

      show($('up-acts'), !!u.first || !!u.second);
      drawChoice($('up-first'), u.first, $('up-first-label'));
      drawChoice($('up-second'), u.second, $('up-second'));
      const code = typeof u.code === 'string';
      show($('up-code'), code);
      $('up-code-b').textContent = code ? u.code : '';
    }
    if (focus) card.focus();
  }

  // The buttons always send the act the card gave them; the front decides what follows.
  for (const id of ['up-first', 'up-second']) {
    $(id).addEventListener('click', () => {
      const act = $(id).dataset.act;
      if (act) send('update_act', {act});
    });
  }

  window.Update = {
    draw(view) {
      drawCard(view.update);
      drawLinkNote(note, view.update ? view.link_unopened : null, 'update');
    },
  };
})();
