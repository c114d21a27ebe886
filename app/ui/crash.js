// crash.js: the crash screen: the cause in plain words, the actions, and the game log's last
// lines beside them.
//
// The log lines are the game's own output, so they are set as text only; the screen and the
// lines redraw only when they changed, because rebuilding a long log on every view would throw
// away the player's selection and scroll position in it.
(() => {
  'use strict';

  const {$, make, show, quiet, icon, send, spans} = window.Dom;
  const changed = window.Dom.changes();

  // The class of a log line by its mark; a mark this page does not know gets none.
  const MARKS = new Map([['plain', ''], ['warn', 'w'], ['error', 'e'], ['stack', 's']]);

  const COPY_FEEDBACK_MS = 2000;

  // The lines of the last view, for copying; none without a crash.
  let lines = [];
  let feedbackTimer = null;

  // A tool's content: a mark (an icon or a spinner) and its label.
  const label = (button, mark, text) => {
    button.replaceChildren(mark, make('span', null, text));
  };
  const spinner = () => quiet(make('span', 'spin'));

  const disabled = (button, on) => button.setAttribute('aria-disabled', on ? 'true' : 'false');
  const markSaved = (button, on) => {
    if (on) button.dataset.saved = '1';
    else delete button.dataset.saved;
  };

  function drawLines(list) {
    if (!changed('lines', list)) return;
    const box = $('lines');
    box.replaceChildren();
    for (const line of list) {
      const cls = MARKS.has(line.mark) ? MARKS.get(line.mark) : '';
      box.append(make('span', cls, line.text === '' ? ' ' : line.text));
    }
    box.scrollTop = box.scrollHeight;
  }

  function drawSave(saved) {
    const save = $('log-save');
    const s = saved || {busy: false, saved: null, failed: null};
    const done = !s.busy && typeof s.saved === 'string';
    save.classList.toggle('is-done', done);
    if (s.busy) label(save, spinner(), 'Сохраняю…');
    else if (done) label(save, icon('tick'), 'Показать');
    else if (typeof s.failed === 'string') label(save, icon('down'), 'Ещё раз');
    else label(save, icon('down'), 'Сохранить');
    const title = typeof s.failed === 'string' ? s.failed : done ? s.saved : '';
    if (title) save.title = title;
    else save.removeAttribute('title');
    markSaved(save, done);
    disabled(save, !!s.busy);
  }

  // A one-letter Russian preposition, conjunction or pronoun left at a line's end reads as
  // a stray letter in a large title: it is bound to the word after it by a no-break space.
  const bindShortWords = (text) =>
    text.replace(/(?<=^|[\s(«„"'])([вискуоаяВИСКУОАЯ])[ \t]+(?=\S)/g, '$1\u00a0');

  function drawCrash(crash) {
    if (!changed('crash', crash)) return;
    $('crash-k').textContent = crash.kicker;
    $('crash-h').textContent = bindShortWords(crash.title);
    $('crash-lead').textContent = crash.lead;
    $('crash-steps').replaceChildren(...(crash.steps || []).map((step) => {
      const item = make('li');
      item.append(spans(step));
      return item;
    }));
    $('crash-first-label').textContent = crash.first;
    const second = typeof crash.second === 'string';
    show($('crash-second'), second);
    $('crash-second-label').textContent = second ? crash.second : '';
    $('crash-code').textContent = crash.code;
    $('crash-sig').textContent = crash.sign;
    $('log-name').textContent = crash.log;
    drawLines(crash.lines || []);
    drawSave(crash.saved);
  }

  // The crash screen's half of the report: its button and the note under it. The note also
  // says when the system did not show the saved report or the saved game log.
  function drawReport(report, logUnopened) {
    if (!changed('report', {report, logUnopened})) return;
    const r = report || {busy: false, saved: null, failed: null};
    const done = !r.busy && typeof r.saved === 'string';
    const failed = !done && typeof r.failed === 'string';
    const unopened = typeof r.unopened === 'string' ? r.unopened :
        typeof logUnopened === 'string' ? logUnopened : null;
    const note = $('crash-report-note');
    note.classList.toggle('is-saved', done && unopened === null);
    note.classList.toggle('is-bad', failed || unopened !== null);
    note.textContent = unopened !== null ? unopened : done ? `Сохранён: ${r.saved}` :
        failed ? r.failed :
        'Логи, отчёт о сбое и сведения о системе одним архивом. Паролей и ключей в нём нет.';
    const button = $('crash-report');
    if (r.busy) label(button, spinner(), 'Собираю отчёт…');
    else label(button, icon('down'), done ? 'Показать отчёт' : 'Отчёт для поддержки');
    markSaved(button, done);
    disabled(button, !!r.busy);
  }

  const isDisabled = (button) => button.getAttribute('aria-disabled') === 'true';

  $('crash-first').addEventListener('click', () => send('crash_act', {act: 'first'}));
  $('crash-second').addEventListener('click', () => send('crash_act', {act: 'second'}));
  $('crash-leave').addEventListener('click', () => send('crash_act', {act: 'leave'}));

  $('log-save').addEventListener('click', () => {
    const save = $('log-save');
    if (isDisabled(save)) return;
    if (save.dataset.saved === '1') send('open_place', {place: 'crash-log'});
    else send('save_log');
  });

  $('crash-report').addEventListener('click', () => {
    const button = $('crash-report');
    if (isDisabled(button)) return;
    if (button.dataset.saved === '1') send('open_place', {place: 'report'});
    else send('save_report');
  });

  function copied() {
    const button = $('log-copy');
    button.classList.add('is-done');
    label(button, icon('tick'), 'Скопировано');
    clearTimeout(feedbackTimer);
    feedbackTimer = setTimeout(() => {
      feedbackTimer = null;
      button.classList.remove('is-done');
      label(button, icon('copy'), 'Скопировать');
    }, COPY_FEEDBACK_MS);
  }

  // Without the clipboard interface, or when it refuses: copy what the log block shows
  // through the selection, and leave no selection behind.
  function copySelection() {
    const selection = window.getSelection();
    let ok = false;
    try {
      const range = document.createRange();
      range.selectNodeContents($('lines'));
      selection.removeAllRanges();
      selection.addRange(range);
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    } finally {
      selection.removeAllRanges();
    }
    return ok;
  }

  $('log-copy').addEventListener('click', async () => {
    const text = lines.map((line) => line.text).join('\n');
    let ok;
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      try {
        await navigator.clipboard.writeText(text);
        ok = true;
      } catch {
        ok = copySelection();
      }
    } else {
      ok = copySelection();
    }
    if (ok) copied();
  });

  // Escape on the crash screen leaves it, unless an open menu, confirmation or sheet took it.
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    if (!$('menu').hidden || !$('confirm').hidden) return;
    if ($('win').classList.contains('has-sheet') || $('win').dataset.screen !== 'crash') return;
    event.preventDefault();
    send('crash_act', {act: 'leave'});
  });

  window.Crash = {
    draw(view) {
      const crash = view.crash || null;
      lines = crash && Array.isArray(crash.lines) ? crash.lines : [];
      if (view.settings) {
        drawReport(view.settings.report, crash && crash.saved ? crash.saved.unopened : null);
      }
      if (crash) drawCrash(crash);
    },
  };
})();
