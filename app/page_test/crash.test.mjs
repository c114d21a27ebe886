// The crash screen: its texts and actions, the log lines with their marks, saving and copying
// the log, and the crash screen's half of the support report.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, hostileFindings, spills, withPage} from './harness.mjs';

let seq = 1000;
function next(name, change = () => {}) {
  const view = fixture(name);
  view.seq = ++seq;
  change(view);
  return view;
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const active = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);

// A tool as drawn: its classes, its mark ("spin", an icon's template name, or none), its
// label, title and marks.
const tool = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  const icons = {};
  for (const t of document.querySelectorAll('template[id^="i-"]')) {
    icons[t.content.firstElementChild.outerHTML] = t.id.slice(2);
  }
  const first = el.firstElementChild;
  const mark = !first ? null : first.classList.contains('spin') ? 'spin' :
      icons[first.outerHTML] || 'unknown';
  return {
    mark,
    label: el.lastElementChild ? el.lastElementChild.textContent : '',
    done: el.classList.contains('is-done'),
    title: el.getAttribute('title'),
    saved: el.dataset.saved || null,
    disabled: el.getAttribute('aria-disabled'),
  };
}, id);

// The lines as drawn: [class, text] of each span, and whether the last one is in view.
const drawnLines = (page) => page.evaluate(() => {
  const box = document.getElementById('lines');
  const spans = [...box.children].map((s) => [s.className, s.textContent, s.tagName]);
  const last = box.lastElementChild;
  const inView = !last || last.getBoundingClientRect().bottom <=
      box.getBoundingClientRect().bottom + 1;
  return {spans, inView, elements: box.querySelectorAll('*').length};
});

test('each cause draws its texts, steps and actions', async () => {
  const cases = [
    {name: 'crash_raise', second: 'Играть как есть', steps: 2, strong: ['с 4 до 6 ГБ']},
    {name: 'crash_no_raise', second: null, steps: 2, strong: []},
    {name: 'crash_unknown', second: 'Играть снова', steps: 3, strong: []},
  ];
  await withPage({view: next('idle_news')}, async (session) => {
    const {host, page} = session;
    for (const c of cases) {
      const view = next(c.name);
      await host.emit(view);
      assert.equal(await page.getAttribute('#win', 'data-screen'), 'crash');
      assert.equal(await text(page, 'crash-k'), view.crash.kicker);
      // The title keeps the view's words; only a one-letter word is bound to the next one.
      assert.equal((await text(page, 'crash-h')).replaceAll('\u00a0', ' '), view.crash.title);
      assert.equal(await text(page, 'crash-lead'), view.crash.lead);
      assert.equal(await text(page, 'crash-first-label'), view.crash.first);
      assert.equal(await hidden(page, 'crash-second'), c.second === null, c.name);
      assert.equal(await text(page, 'crash-second-label'), c.second ?? '', c.name);
      assert.equal(await text(page, 'crash-code'), 'GAME-01');
      assert.equal(await text(page, 'crash-sig'), view.crash.sign);
      assert.equal(await text(page, 'log-name'), view.crash.log);
      const steps = await page.evaluate(() => [...document.querySelectorAll('#crash-steps > li')]
          .map((li) => ({text: li.textContent,
                         strong: [...li.querySelectorAll('b')].map((b) => b.textContent)})));
      assert.equal(steps.length, c.steps, c.name);
      assert.deepEqual(steps.map((s) => s.text),
                       view.crash.steps.map((s) => s.map((p) => p.text).join('')));
      assert.deepEqual(steps.flatMap((s) => s.strong), c.strong, c.name);
      await checkPage(session, `crash-${c.name}`);
    }
  });
});

test('the three acts send crash_act, Escape only with nothing over the screen', async () => {
  await withPage({view: next('crash_raise')}, async ({host, page}) => {
    await page.click('#crash-first');
    await page.click('#crash-second');
    await page.click('#crash-leave');
    await host.until(() => host.callsOf('crash_act').length === 3);
    assert.deepEqual(host.callsOf('crash_act'),
                     [{act: 'first'}, {act: 'second'}, {act: 'leave'}]);

    await page.keyboard.press('Escape');
    await host.until(() => host.callsOf('crash_act').length === 4);
    assert.deepEqual(host.callsOf('crash_act')[3], {act: 'leave'});

    // Over the screen: the nick menu, the confirmation, an open sheet; Escape leaves none of
    // them for the crash screen.
    for (const over of ['menu', 'confirm', 'sheet']) {
      await page.evaluate((o) => {
        if (o === 'sheet') document.getElementById('win').classList.add('has-sheet');
        else document.getElementById(o).hidden = false;
      }, over);
      await page.keyboard.press('Escape');
      await page.evaluate((o) => {
        document.getElementById('win').classList.remove('has-sheet');
        if (o !== 'sheet') document.getElementById(o).hidden = true;
      }, over);
    }
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(host.callsOf('crash_act').length, 4);
  });
});

test('keyboard alone reaches the acts, the log tools and the report', async () => {
  await withPage({view: next('crash_raise')}, async ({host, page}) => {
    const order = [];
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      const id = await active(page);
      if (id && !order.includes(id)) order.push(id);
    }
    for (const id of ['crash-first', 'crash-second', 'crash-leave', 'log-copy', 'log-save',
                      'lines', 'crash-report']) {
      assert.ok(order.includes(id), `${id} is reached by Tab: ${order}`);
    }
    await page.focus('#crash-second');
    await page.keyboard.press('Enter');
    await page.focus('#log-save');
    await page.keyboard.press(' ');
    await page.focus('#crash-report');
    await page.keyboard.press('Enter');
    // The sample's report is saved already: the button shows it.
    await host.until('open_place');
    assert.deepEqual(host.callsOf('crash_act'), [{act: 'second'}]);
    assert.deepEqual(host.callsOf('save_log'), [{}]);
    assert.deepEqual(host.callsOf('open_place'), [{place: 'report'}]);
  });
});

test('log lines take their marks\' classes, show as text and keep the last in view', async () => {
  await withPage({view: next('crashed')}, async ({host, page}) => {
    const lines = [
      {mark: 'plain', text: 'обычная'},
      {mark: 'warn', text: 'предупреждение'},
      {mark: 'error', text: 'ошибка'},
      {mark: 'stack', text: '\tat a.b(C.java:1)'},
      {mark: 'rocket', text: 'неизвестная отметка'},
      {mark: 'constructor', text: 'имя свойства объекта'},
      {mark: 'plain', text: ''},
      {mark: 'plain', text: 'bell\u0007 <b id="x">жирный?</b> &amp; \u001b[31m'},
    ];
    await host.emit(next('crashed', (v) => { v.crash.lines = lines; }));
    let drawn = await drawnLines(page);
    assert.deepEqual(drawn.spans.map(([cls]) => cls), ['', 'w', 'e', 's', '', '', '', '']);
    assert.deepEqual(drawn.spans.map(([, t]) => t), lines.map((l) => l.text || ' '));
    assert.ok(drawn.spans.every(([, , tag]) => tag === 'SPAN'));
    assert.equal(drawn.elements, lines.length, 'no element but the lines');

    // Many lines: the last one shows after every change.
    const many = (n, tag) => Array.from({length: n}, (_, i) => ({mark: 'plain', text: `${tag} ${i}`}));
    for (const [n, tag] of [[200, 'a'], [250, 'b'], [3, 'c'], [400, 'd']]) {
      await host.emit(next('crashed', (v) => { v.crash.lines = many(n, tag); }));
      drawn = await drawnLines(page);
      assert.equal(drawn.spans.length, n);
      assert.ok(drawn.inView, `the last of ${n} lines is in view`);
    }

    // The same lines again are not rebuilt, whatever else changed.
    await page.evaluate(() => { document.getElementById('lines').firstElementChild.dataset.k = '1'; });
    await host.emit(next('crashed', (v) => {
      v.crash.lines = many(400, 'd');
      v.crash.title = 'Другой заголовок';
    }));
    assert.equal(await text(page, 'crash-h'), 'Другой заголовок');
    assert.equal(await page.evaluate(
        () => document.getElementById('lines').firstElementChild.dataset.k), '1');
  });
});

// The one-letter words of the title (prepositions, conjunctions, "я") that end a line, as
// readable lines: each must stand on the line of the word after it.
const strandedWords = (page) => page.evaluate(() => {
  const title = document.getElementById('crash-h');
  const node = title.firstChild;
  if (!node) return [];
  const words = [...node.data.matchAll(/[^\s]+/g)];
  const lineOf = (m) => {
    const range = document.createRange();
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    return Math.round(range.getClientRects()[0].top);
  };
  const out = [];
  for (let i = 0; i + 1 < words.length; ++i) {
    if (!/^[вискуоаяВИСКУОАЯ]$/.test(words[i][0])) continue;
    if (lineOf(words[i]) !== lineOf(words[i + 1])) {
      out.push(`"${words[i][0]}" ends a line before "${words[i + 1][0]}"`);
    }
  }
  return out;
});

test('a one-letter word of the crash title never ends a line', async () => {
  const titles = [
    null,  // each cause's own title
    'Игра закрылась с ошибкой',
    'Сборка упала в начале загрузки и не вернулась к меню',
    'Игре не хватило памяти, а мир к этому готов',
    'Сборка упала у входа в мир и с ним к концу',
  ];
  await withPage({view: next('idle_news')}, async (session) => {
    const {host, page} = session;
    for (const name of ['crash_raise', 'crash_no_raise', 'crash_unknown']) {
      for (const title of titles) {
        await host.emit(next(name, (v) => { if (title) v.crash.title = title; }));
        const shown = await text(page, 'crash-h');
        assert.equal(shown.replaceAll('\u00a0', ' '), title ?? fixture(name).crash.title);
        assert.deepEqual(await strandedWords(page), [], `${name}: "${shown}"`);
      }
    }
    await checkPage(session, 'crash-title-bound');
  });
});

test('a crash like the one drawn last is not drawn again, a missing one changes nothing', async () => {
  await withPage({view: next('crash_raise')}, async ({host, page}) => {
    await page.evaluate(() => { document.getElementById('crash-steps').dataset.k = '1'; });
    await page.evaluate(() => { document.getElementById('crash-h').textContent = 'тронуто'; });
    await host.emit(next('crash_raise'));
    assert.equal(await text(page, 'crash-h'), 'тронуто');
    await host.emit(next('idle_news'));
    assert.equal(await text(page, 'crash-h'), 'тронуто');
    await host.emit(next('crash_raise'));
    assert.equal(await text(page, 'crash-h'), 'тронуто');
  });
});

test('the save button in each of its four states', async () => {
  const states = [
    {saved: {busy: true, saved: null, failed: null},
     expect: {mark: 'spin', label: 'Сохраняю…', done: false, title: null, saved: null,
              disabled: 'true'}, sends: null},
    {saved: {busy: false, saved: '/home/player/game.log', failed: null},
     expect: {mark: 'tick', label: 'Показать', done: true, title: '/home/player/game.log',
              saved: '1', disabled: 'false'}, sends: ['open_place', {place: 'crash-log'}]},
    {saved: {busy: false, saved: null, failed: 'Нет места на диске'},
     expect: {mark: 'down', label: 'Ещё раз', done: false, title: 'Нет места на диске',
              saved: null, disabled: 'false'}, sends: ['save_log', {}]},
    {saved: {busy: false, saved: null, failed: null},
     expect: {mark: 'down', label: 'Сохранить', done: false, title: null, saved: null,
              disabled: 'false'}, sends: ['save_log', {}]},
  ];
  await withPage({view: next('crash_raise')}, async ({host, page}) => {
    for (const s of states) {
      await host.emit(next('crash_raise', (v) => { v.crash.saved = s.saved; }));
      assert.deepEqual(await tool(page, 'log-save'), s.expect, s.expect.label);
      const before = host.calls.length;
      await page.click('#log-save', {force: true});
      // A call that is due is awaited; the pause after it lets a second, wrong one show.
      if (s.sends) await host.whenever(() => host.calls.length > before);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
      const sent = host.calls.slice(before).map((c) => [c.name, c.args]);
      assert.deepEqual(sent, s.sends ? [s.sends] : [], s.expect.label);
    }
  });
});

test('the report on the crash screen: busy, saved, failed, idle', async () => {
  const quietNote = 'Логи, отчёт о сбое и сведения о системе одним архивом. Паролей и ключей в нём нет.';
  const states = [
    {report: {busy: true, saved: null, failed: null}, mark: 'spin', label: 'Собираю отчёт…',
     note: quietNote, cls: [], sends: null},
    {report: {busy: false, saved: '/home/player/report.zip', failed: null}, mark: 'down',
     label: 'Показать отчёт', note: 'Сохранён: /home/player/report.zip', cls: ['is-saved'],
     sends: ['open_place', {place: 'report'}]},
    {report: {busy: false, saved: null, failed: 'Нет места'}, mark: 'down',
     label: 'Отчёт для поддержки', note: 'Нет места', cls: ['is-bad'], sends: ['save_report', {}]},
    // The system did not show the saved report, or the saved game log: the note says so.
    {report: {busy: false, saved: '/home/player/report.zip', failed: null,
              unopened: 'Система не смогла показать файл в папке. Он здесь: ~/report.zip'},
     mark: 'down', label: 'Показать отчёт',
     note: 'Система не смогла показать файл в папке. Он здесь: ~/report.zip', cls: ['is-bad'],
     sends: ['open_place', {place: 'report'}]},
    {report: {busy: false, saved: null, failed: null, unopened: null},
     log: {busy: false, saved: '~/latest.log', failed: null,
           unopened: 'Система не смогла показать файл в папке. Он здесь: ~/latest.log'},
     mark: 'down', label: 'Отчёт для поддержки',
     note: 'Система не смогла показать файл в папке. Он здесь: ~/latest.log', cls: ['is-bad'],
     sends: ['save_report', {}]},
    {report: {busy: false, saved: null, failed: null}, mark: 'down',
     label: 'Отчёт для поддержки', note: quietNote, cls: [], sends: ['save_report', {}]},
  ];
  await withPage({view: next('crash_raise')}, async ({host, page}) => {
    for (const s of states) {
      await host.emit(next('crash_raise', (v) => {
        v.settings.report = s.report;
        if (s.log) v.crash.saved = s.log;
      }));
      const t = await tool(page, 'crash-report');
      assert.equal(t.mark, s.mark, s.label);
      assert.equal(t.label, s.label);
      assert.equal(t.disabled, s.report.busy ? 'true' : 'false');
      assert.equal(await text(page, 'crash-report-note'), s.note);
      assert.deepEqual(await page.evaluate(() => [...document.getElementById('crash-report-note')
          .classList].filter((c) => c.startsWith('is-'))), s.cls);
      const before = host.calls.length;
      await page.click('#crash-report', {force: true});
      if (s.sends) await host.whenever(() => host.calls.length > before);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
      assert.deepEqual(host.calls.slice(before).map((c) => [c.name, c.args]),
                       s.sends ? [s.sends] : []);
    }
  });
});

test('copying the log: the clipboard, the fallback, and two seconds of feedback', async () => {
  await withPage({view: next('crash_unknown')}, async ({page, origin}) => {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], {origin});
    await page.clock.install({time: 0});
    await page.clock.pauseAt(600_000);  // far enough ahead that no busy machine has passed it
    const view = fixture('crash_unknown');
    const expected = view.crash.lines.map((l) => l.text).join('\n');
    await page.click('#log-copy');
    await page.waitForFunction(() =>
      document.getElementById('log-copy').classList.contains('is-done'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
    assert.deepEqual(await tool(page, 'log-copy'), {mark: 'tick', label: 'Скопировано',
      done: true, title: null, saved: null, disabled: null});
    await page.clock.runFor(1999);
    assert.equal((await tool(page, 'log-copy')).label, 'Скопировано');
    await page.clock.runFor(1);
    assert.deepEqual(await tool(page, 'log-copy'), {mark: 'copy', label: 'Скопировать',
      done: false, title: null, saved: null, disabled: null});

    // Without the clipboard interface: the selection is copied and then cleared.
    await page.evaluate(() => navigator.clipboard.writeText('прежнее'));
    await page.evaluate(() => {
      window.__selected = null;
      const real = document.execCommand.bind(document);
      document.execCommand = (name) => {
        window.__selected = String(window.getSelection());
        return real(name);
      };
      Object.defineProperty(Navigator.prototype, 'clipboard', {get: () => undefined});
    });
    await page.click('#log-copy');
    await page.waitForFunction(() =>
      document.getElementById('log-copy').classList.contains('is-done'));
    const selected = await page.evaluate(() => window.__selected);
    assert.ok(selected.includes('# A fatal error has been detected'), selected);
    assert.equal(await page.evaluate(() => String(window.getSelection())), '');
    await page.clock.runFor(2000);
    assert.equal((await tool(page, 'log-copy')).label, 'Скопировать');
  });
});

test('a clipboard that refuses falls back; when both fail there is no feedback', async () => {
  await withPage({view: next('crash_raise')}, async ({page}) => {
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('refused'));
      window.__copies = 0;
      document.execCommand = () => { window.__copies++; return false; };
    });
    await page.click('#log-copy');
    await page.waitForFunction(() => window.__copies === 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
    assert.equal((await tool(page, 'log-copy')).label, 'Скопировать');
    assert.equal(await page.evaluate(() => String(window.getSelection())), '');
  });
});

test('long texts stay in their panels, only the log scrolls, long lines end in an ellipsis',
     async () => {
  await withPage({view: next('crash_raise-long')}, async (session) => {
    const {page} = session;
    assert.deepEqual(await spills(page), []);
    const lines = await page.evaluate(() => {
      const box = document.getElementById('lines');
      const span = box.lastElementChild;
      return {scrolls: box.scrollHeight > box.clientHeight,
              ellipsis: getComputedStyle(span).textOverflow,
              cut: span.scrollWidth > span.clientWidth,
              length: span.textContent.length};
    });
    assert.ok(lines.scrolls && lines.cut && lines.length > 300, JSON.stringify(lines));
    assert.equal(lines.ellipsis, 'ellipsis');
    await checkPage(session, 'crash-long');
  });
});

test('hostile crash texts stay text', async () => {
  await withPage({view: next('crash_unknown-hostile')}, async ({page}) => {
    const {fixtures} = await import('./harness.mjs');
    const given = fixtures().find((f) => f.name === 'crash_unknown-hostile').hostile;
    assert.deepEqual(await hostileFindings(page, given), []);
  });
});

test('screenshots: saved log, failed report, busy', async () => {
  for (const name of ['crash_saved', 'crash_busy', 'crashed']) {
    await withPage({view: next(name)}, async (session) => {
      await checkPage(session, `crash-${name}`);
    });
  }
});
