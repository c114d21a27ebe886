// main.js: the main screen: the world sign over its poster, the tabs, the main button with the
// ready line under it, the news with the catalog's notice, and the console strip.
//
// The tabs and the main button rebuild elements, so they redraw only when `changed` says so:
// during a download the view comes up to ten times a second, and a button rebuilt for nothing
// would flicker and lose the press under the pointer. Everything else is set on every view.
(() => {
  'use strict';

  const {$, make, show, quiet, setText, icon, send} = window.Dom;
  const changed = window.Dom.changes();

  // The last view drawn, for turning the news; null before the first.
  let current = null;
  // The screen drawn last; null before the first view.
  let screen = null;

  // The index of the news item shown; views never reset it, a shorter list only lowers it.
  let newsAt = 0;

  // The content hashes the background trusts: exactly 64 lower-case hex digits. Anything else
  // is no picture, so no outside text ever becomes part of an address.
  const HASH = /^[0-9a-f]{64}$/;

  function drawWorld(world) {
    const on = !!world;
    for (const id of ['kicker', 'logo', 'tagline']) show($(id), on);
    // Without a world the column would be empty: the sign-in screen then shows the ready line
    // in its place, so a catalog that failed says why, with its code, where the player looks.
    $('copy').classList.toggle('no-world', !on);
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
  // Asked in CORS mode (the art scheme lets every origin read), so that the background may read
  // the loaded picture's pixels for the glass panels' frosted copy (bg.js) without asking again.
  poster.crossOrigin = 'anonymous';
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
    const valid = typeof hash === 'string' && HASH.test(hash);
    const src = valid ? window.shell.address(hash, 'art') : '';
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
    // More worlds to come: a label after the tabs, not one more tab. Drawn as a tab, with a
    // tab's height, letters and an empty square, it read as a door that would not open.
    strip.append(make('span', 'soon', 'Скоро'));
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

  window.Main = {
    draw(view) {
      // The strip's fades depend on its laid-out width, which the screen changes.
      if (view.screen !== screen) markTabEdges();
      screen = view.screen;
      current = view;
      drawWorld(view.world);
      drawTabs(view.tabs);
      drawButton(view.button);
      drawLine(view.line);
      drawNews(view.news, view.notice);
      drawConsole(view.console, view.version);
    },
  };
})();
