// settings.js: the settings sheet and the trust sheet «Что проверяет лаунчер», the gear that
// opens the first and the dim layer under every sheet and screen that lies over the main one.
//
// Which sheet is open and which settings group shows are the page's own; everything else is
// the view's `settings`, drawn on every view. The slider keeps its dragged value to itself
// until the gesture ends, so one drag or one key sends at most one `set_memory`.
(() => {
  'use strict';

  const {$, make, show, quiet, icon, send} = window.Dom;
  const changed = window.Dom.changes();

  const screen = () => $('win').dataset.screen;

  const disabled = (el) => el.getAttribute('aria-disabled') === 'true';

  const GROUPS = {
    game: {title: 'Игра', lead: 'Сколько памяти отдать игре и с какой графикой её поставить.'},
    files: {title: 'Файлы', lead: 'Где лежит игра и всё ли с ней в порядке.'},
    check: {title: 'Компьютер', lead: 'Девять проверок, которые лаунчер делает перед запуском.'},
    about: {title: 'О лаунчере', lead: 'Версия, обновления и чужой код внутри.'},
  };

  let view = null;
  let group = 'game';
  let sheet = null;
  let opener = null;
  let dragging = null;
  let licenses = null;

  const settingsOf = () => (view && view.settings) || null;
  const bad = () => {
    const s = settingsOf();
    return !!(s && s.checks && s.checks.bad);
  };

  function drawDim() {
    show($('dim'), sheet !== null || screen() === 'crash' || screen() === 'update');
  }

  function selectGroup(name) {
    group = Object.prototype.hasOwnProperty.call(GROUPS, name) ? name : 'game';
    for (const el of document.querySelectorAll('#settings .group')) {
      show(el, el.dataset.group === group);
    }
    for (const b of document.querySelectorAll('#settings .nav [data-g]')) {
      if (b.dataset.g === group) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    $('grp-h').textContent = GROUPS[group].title;
    $('grp-lead').textContent = GROUPS[group].lead;
  }

  // The sheet open now, read from the page itself, so that a sheet shown or hidden by other
  // code is still the one this module closes.
  const openSheet = () =>
    $('settings').hidden ? ($('trust').hidden ? null : 'trust') : 'settings';

  function setSheet(name, from) {
    sheet = openSheet();
    if (name === 'settings' && !settingsOf()) name = null;
    if (name === sheet) return;
    const before = sheet;
    sheet = name;
    show($('settings'), sheet === 'settings');
    show($('trust'), sheet === 'trust');
    const gear = $('gear');
    gear.classList.toggle('is-on', sheet === 'settings');
    gear.setAttribute('aria-expanded', sheet === 'settings' ? 'true' : 'false');
    show($('gear-dot'), sheet !== 'settings' && bad());
    $('win').classList.toggle('has-sheet', sheet !== null);
    drawDim();
    if (sheet !== null && before === null) opener = from || document.activeElement;
    if (sheet === 'settings') {
      $('settings-close').focus();
      selectGroup(group);
      loadLicenses();
    } else if (sheet === 'trust') {
      $('trust-close').focus();
    } else {
      const back = opener;
      opener = null;
      if (back && back !== document.body && document.contains(back)) back.focus();
    }
  }

  $('gear').addEventListener('click', () =>
    setSheet(sheet === 'settings' ? null : 'settings', $('gear')));
  $('settings-close').addEventListener('click', () => setSheet(null));
  $('about-trust').addEventListener('click', () => setSheet('trust'));
  $('trust-close').addEventListener('click', () => setSheet(null));
  $('trust-ok').addEventListener('click', () => setSheet(null));
  const trustLink = () => setSheet(sheet === 'trust' ? null : 'trust', $('c-trust'));
  $('c-trust').addEventListener('click', (event) => {
    event.preventDefault();
    trustLink();
  });
  $('c-trust').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    trustLink();
  });
  for (const b of document.querySelectorAll('#settings .nav [data-g]')) {
    b.addEventListener('click', () => selectGroup(b.dataset.g));
  }

  // A ghost button's content: a spinner while its work runs, else its icon, then the text.
  function label(button, text, iconKey, busy) {
    const parts = [];
    if (busy) parts.push(quiet(make('span', 'spin')));
    else if (iconKey) parts.push(icon(iconKey));
    parts.push(make('span', null, text));
    button.replaceChildren(...parts);
  }

  const mark = (el, off) => el.setAttribute('aria-disabled', off ? 'true' : 'false');

  // Bold where the span says so; text only, whatever the span holds.
  function rich(el, spans) {
    el.replaceChildren(...(spans || []).map((s) => make(s.strong ? 'b' : 'span', null, s.text)));
  }

  function gigabytes(mb) {
    const tenths = Math.round((mb * 10) / 1024);
    return tenths % 10 === 0 ? String(tenths / 10) : `${Math.floor(tenths / 10)},${tenths % 10}`;
  }

  // --- the memory slider

  const memoryOf = () => {
    const s = settingsOf();
    return s ? s.memory : null;
  };

  function snap(memory, value) {
    const {min_mb: min, max_mb: max, step_mb: step} = memory;
    const snapped = min + Math.round((value - min) / step) * step;
    return Math.min(max, Math.max(min, snapped));
  }

  function place(memory, value) {
    const {min_mb: min, max_mb: max, recommended_mb: rec} = memory;
    const span = max - min || 1;
    const slider = $('memory');
    slider.style.setProperty('--v', `${((value - min) / span) * 100}%`);
    slider.style.setProperty('--r', `${((rec - min) / span) * 100}%`);
    $('memory-big').textContent = gigabytes(value);
    slider.setAttribute('aria-valuemin', String(min / 1024));
    slider.setAttribute('aria-valuemax', String(max / 1024));
    slider.setAttribute('aria-valuenow', String(value / 1024));
    slider.setAttribute('aria-valuetext',
                        `${gigabytes(value)} ГБ${value === rec ? ', рекомендуем' : ''}`);
  }

  function drawTicks(memory) {
    const {min_mb: min, max_mb: max, recommended_mb: rec} = memory;
    const step = (max - min) / 1024 > 6 ? 2048 : 1024;
    const marks = [];
    for (let m = min; m <= max; m += step) marks.push(m);
    if (marks[marks.length - 1] !== max) marks.push(max);
    if (!marks.includes(rec)) marks.push(rec);
    marks.sort((a, b) => a - b);
    const ticks = $('memory-ticks');
    ticks.replaceChildren();
    marks.forEach((m, i) => {
      const tick = make('span', 'tick');
      tick.style.left = `${max === min ? 0 : ((m - min) / (max - min)) * 100}%`;
      const end = i === 0 || i === marks.length - 1;
      if (m === rec) {
        tick.classList.add('is-rec');
        tick.append(make('b', null, gigabytes(m) + (end ? ' ГБ' : '')), make('small', null, 'рекомендуем'));
      } else {
        tick.textContent = gigabytes(m) + (end ? ' ГБ' : '');
      }
      ticks.append(tick);
    });
  }

  function drawMemory(memory) {
    show($('memory-row'), !!memory);
    show($('memory-wait'), !memory);
    if (!memory) {
      dragging = null;
      return;
    }
    place(memory, dragging !== null ? dragging : memory.value_mb);
    if (changed('memory', [memory.min_mb, memory.max_mb, memory.recommended_mb])) {
      drawTicks(memory);
    }
  }

  function setMemory(memory, value) {
    const mb = snap(memory, value);
    place(memory, mb);
    if (mb !== memory.value_mb) send('set_memory', {mb});
  }

  function under(event, memory) {
    const box = $('memory').getBoundingClientRect();
    const at = box.width > 0 ? (event.clientX - box.left) / box.width : 0;
    const share = Math.min(1, Math.max(0, at));
    return snap(memory, share * (memory.max_mb - memory.min_mb) + memory.min_mb);
  }

  const slider = $('memory');
  slider.addEventListener('pointerdown', (event) => {
    const memory = memoryOf();
    if (!memory) return;
    slider.setPointerCapture(event.pointerId);
    dragging = under(event, memory);
    place(memory, dragging);
  });
  slider.addEventListener('pointermove', (event) => {
    const memory = memoryOf();
    if (dragging === null || !memory) return;
    dragging = under(event, memory);
    place(memory, dragging);
  });
  const release = () => {
    if (dragging === null) return;
    const value = dragging;
    dragging = null;
    const memory = memoryOf();
    if (memory) setMemory(memory, value);
  };
  slider.addEventListener('pointerup', release);
  slider.addEventListener('pointercancel', release);
  slider.addEventListener('keydown', (event) => {
    const memory = memoryOf();
    if (!memory) return;
    const {value_mb: value, step_mb: step, min_mb: min, max_mb: max} = memory;
    const KEYS = {
      ArrowLeft: value - step, ArrowDown: value - step, ArrowRight: value + step,
      ArrowUp: value + step, PageDown: value - 2 * step, PageUp: value + 2 * step,
      Home: min, End: max,
    };
    if (!Object.prototype.hasOwnProperty.call(KEYS, event.key)) return;
    event.preventDefault();
    setMemory(memory, KEYS[event.key]);
  });

  // --- the presets

  const presets = () => [...document.querySelectorAll('#presets [data-preset]')];

  function drawPresets(preset) {
    for (const b of presets()) {
      const on = b.dataset.preset === preset;
      b.setAttribute('aria-checked', on ? 'true' : 'false');
      b.tabIndex = on ? 0 : -1;
    }
  }

  for (const b of presets()) {
    b.addEventListener('click', () => send('set_preset', {preset: b.dataset.preset}));
    b.addEventListener('keydown', (event) => {
      const back = event.key === 'ArrowLeft' || event.key === 'ArrowUp';
      const on = event.key === 'ArrowRight' || event.key === 'ArrowDown';
      if (!back && !on) return;
      event.preventDefault();
      const all = presets();
      const to = all[(all.indexOf(b) + (back ? all.length - 1 : 1)) % all.length];
      to.focus();
      send('set_preset', {preset: to.dataset.preset});
    });
  }

  // --- the folder, the files, the checks and the report

  function drawFolder(folder) {
    $('root-head').textContent = folder.head;
    $('root-tail').textContent = folder.tail;
    $('root-path').title = folder.head + folder.tail;
    $('root-note').textContent = folder.note;
    mark($('root-change'), !folder.change);
    const refused = typeof folder.refused === 'string';
    show($('root-refused'), refused);
    $('root-refused').textContent = refused ? folder.refused : '';
    show($('old'), !!folder.old);
    if (!folder.old) return;
    $('old-path').textContent = folder.old.path;
    $('old-path').title = folder.old.path;
    const removing = !!folder.old.removing;
    label($('old-remove'), removing ? 'Удаляю…' : 'Удалить', null, removing);
    mark($('old-remove'), removing);
    mark($('old-keep'), removing);
  }

  function drawFiles(files) {
    rich($('files-text'), files.text);
    const b = $('files-verify');
    label(b, files.busy ? 'Проверяю…' : 'Проверить', 'again', files.busy);
    mark(b, !files.enabled);
  }

  const MARKS = {ok: 'st-ok', warn: 'st-warn', skip: 'st-skip'};

  // A run the player asked for is seen to run: on this computer the checks can end within a
  // few milliseconds, and the rows of a run that found the same keep their texts, so the views
  // of the run alone would show nothing. From the press the button shows the run (and the list
  // is marked busy) for at least this long, and for as long as the views say it runs.
  const SEEN_MS = 800;
  let heldUntil = 0;
  let heldTimer = null;

  const held = () => performance.now() < heldUntil;

  function holdRun() {
    heldUntil = performance.now() + SEEN_MS;
    clearTimeout(heldTimer);
    heldTimer = setTimeout(() => {
      heldTimer = null;
      const s = settingsOf();
      if (s) drawChecks(s.checks);
    }, SEEN_MS);
    const s = settingsOf();
    if (s) drawChecks(s.checks);
  }

  function drawChecks(checks) {
    const running = !!checks.running || held();
    if (changed('checks', [checks.rows, running])) {
      const list = $('checks');
      list.setAttribute('aria-busy', running ? 'true' : 'false');
      list.replaceChildren(...(checks.rows || []).map((row) => {
        const li = make('li', row.state === 'warn' ? 'is-warn' : null);
        let sign;
        if (row.state === 'wait') {
          sign = running ? quiet(make('span', 'spin')) : quiet(make('span', 'st wait'));
        } else {
          sign = icon(MARKS[row.state] || 'st-skip');
        }
        const body = make('div', 'what');
        body.append(make('b', null, row.title));
        if (typeof row.text === 'string') body.append(make('p', null, row.text));
        li.append(sign, body, make('span', 'r', row.right));
        return li;
      }));
    }
    const again = $('checks-again');
    label(again, running ? 'Проверяю…' : 'Проверить снова', 'again', running);
    mark(again, !checks.enabled || running);
    show($('check-dot'), !!checks.bad);
    show($('gear-dot'), !!checks.bad && sheet !== 'settings');
  }

  function drawReport(report) {
    const b = $('report');
    label(b, report.busy ? 'Собираю отчёт…' : 'Собрать отчёт для поддержки', 'down', report.busy);
    mark(b, !!report.busy);
    if (!changed('report', report)) return;
    const line = $('report-saved');
    line.replaceChildren();
    const failed = typeof report.failed === 'string';
    const saved = typeof report.saved === 'string';
    line.classList.toggle('is-bad', failed);
    if (saved) {
      const where = make('code', 'path', report.saved);
      where.title = report.saved;
      const open = make('button', 'textlink', 'Показать');
      open.type = 'button';
      open.addEventListener('click', () => send('open_place', {place: 'report'}));
      line.append(make('span', null, 'Сохранён:'), document.createTextNode(' '), where,
                  document.createTextNode(' '), open);
    } else if (failed) {
      line.textContent = report.failed;
    }
    show(line, saved || failed);
    if (saved || failed) bringIntoView(line);
    drawUnopened($('report-unopened'), report.unopened);
  }

  // What the screen says when the system did not open a file the player asked to see.
  function drawUnopened(el, text) {
    const said = typeof text === 'string' && text !== '';
    el.textContent = said ? text : '';
    show(el, said);
    if (said) bringIntoView(el);
  }

  // The line that tells where the report went appears under the checks, often below the sheet's
  // scrolled edge: the sheet's body scrolls just far enough to show it whole. Only the body
  // moves; the window's other boxes keep their places.
  function bringIntoView(el) {
    const body = el.closest('.body');
    if (!body || el.offsetParent === null) return;
    const box = body.getBoundingClientRect();
    const own = el.getBoundingClientRect();
    const room = parseFloat(getComputedStyle(body).paddingBottom) || 0;
    if (own.bottom > box.bottom - room) {
      body.scrollTop += Math.min(own.bottom - box.bottom + room, own.top - box.top);
    }
  }

  const guarded = (id, fn) => $(id).addEventListener('click', () => {
    if (!disabled($(id))) fn();
  });
  guarded('root-change', () => send('choose_root'));
  guarded('old-remove', () => send('old_root', {remove: true}));
  guarded('old-keep', () => send('old_root', {remove: false}));
  guarded('files-verify', () => send('verify'));
  guarded('open-log', () => send('open_place', {place: 'log'}));
  guarded('checks-again', () => {
    send('diagnose');
    holdRun();
  });
  guarded('report', () => send('save_report'));

  // --- the licences: asked for at the first opening, again only after a failure

  function loadLicenses() {
    if (licenses) return;
    licenses = fetch('licenses.json', {cache: 'no-store'})
        .then((answer) => {
          if (!answer.ok) throw new Error(`licenses.json: ${answer.status}`);
          return answer.json();
        })
        .then((list) => {
          const item = (name, license) => {
            const li = make('li', null, name);
            li.append(make('span', 'lic', license));
            return li;
          };
          const short = Array.isArray(list.short) ? list.short : [];
          const all = Array.isArray(list.all) ? list.all : [];
          $('lic-short').replaceChildren(...short.map((e) => item(String(e.name), String(e.license))));
          $('lic-list').replaceChildren(...all.map((e) => item(
              typeof e.version === 'string' ? `${e.name} ${e.version}` : String(e.name),
              String(e.license))));
        })
        .catch(() => {
          licenses = null;
        });
  }

  $('lic-all').addEventListener('click', () => {
    const full = $('lic-full').hidden;
    show($('lic-full'), full);
    show($('lic-short'), !full);
    $('lic-all').textContent = full ? 'Кратко' : 'Полный список';
    $('lic-all').setAttribute('aria-expanded', full ? 'true' : 'false');
  });

  function drawSettings(v) {
    view = v;
    sheet = openSheet();
    const s = v.settings;
    if (!s || v.screen === 'login') {
      if (sheet === 'settings') setSheet(null);
    }
    drawDim();
    if (!s) {
      show($('gear-dot'), false);
      dragging = null;
      return;
    }
    const title = v.world && v.world.title;
    $('settings-for').textContent = title ?
        `Настройки — для мира «${title}». Аккаунт и выход — в меню ника.` :
        'Аккаунт и выход — в меню ника.';
    drawMemory(s.memory);
    drawPresets(s.preset);
    drawFolder(s.folder);
    drawFiles(s.files);
    drawChecks(s.checks);
    drawReport(s.report);
    if (changed('log-unopened', s.log_unopened)) drawUnopened($('log-unopened'), s.log_unopened);
    $('about-ver').textContent = s.version;
    $('about-system').textContent = s.system;
    $('about-updates').textContent = s.updates;
  }

  // The last of the Escape handlers: on the window, so that every handler of an element or of
  // the document has seen the key first; a handled Escape is theirs.
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    if (!$('menu').hidden || !$('confirm').hidden) return;
    if (!$('win').classList.contains('has-sheet')) return;
    event.preventDefault();
    setSheet(null);
  });

  window.Settings = {draw: drawSettings};
})();
