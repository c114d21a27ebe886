// The main screen: the world sign over its poster, the tabs, the main button in each of its
// looks, the ready line and its act, the news with the notice, and the console strip.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, movingWithReducedMotion, spills, VIEW_WORDS, withPage}
  from './harness.mjs';

// A view of a fixture with its own number and the changes the test makes.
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

// The button as drawn: its classes, its children as "tag.class" (with "!" when hidden from
// assistive technology), the icon it holds by template name, its text and its data.
const describeButton = (page) => page.evaluate(() => {
  const play = document.getElementById('play');
  const icons = {};
  for (const t of document.querySelectorAll('template[id^="i-"]')) {
    icons[t.content.firstElementChild.outerHTML] = t.id.slice(2);
  }
  const shape = (el) => [...el.children].map((c) =>
    `${c.tagName.toLowerCase()}${c.classList.length ? '.' + [...c.classList].join('.') : ''}` +
    `${c.getAttribute('aria-hidden') === 'true' ? '!' : ''}`);
  const svg = play.querySelector('svg');
  return {
    cls: play.className,
    shape: shape(play),
    inner: [...play.children].map(shape),
    icon: svg ? icons[svg.outerHTML] || 'unknown' : null,
    label: [...play.children].filter((c) => c.getAttribute('aria-hidden') !== 'true')
        .map((c) => c.textContent).join(''),
    kind: play.dataset.kind,
    disabled: play.getAttribute('aria-disabled'),
    p: play.style.getPropertyValue('--p'),
  };
});

const button = (kind, progress = null, enabled = true) => (view) => {
  view.button = {kind, label: 'Надпись', progress, enabled};
};

test('before the first view the screen is the Part\'s quiet skeleton', async () => {
  await withPage({hold: true, wait: false}, async ({host, page}) => {
    await host.until('view');
    for (const id of ['kicker', 'logo', 'tagline', 'news', 'notice', 'ready-act', 'poster']) {
      assert.equal(await hidden(page, id), true, id);
    }
    const play = await describeButton(page);
    assert.equal(play.cls, 'btn is-quiet');
    assert.deepEqual(play.shape, []);
    assert.equal(play.disabled, 'true');
    assert.equal(await page.getAttribute('#play', 'aria-describedby'), 'ready');
    assert.equal(await page.getAttribute('#ready', 'aria-live'), 'polite');
    assert.equal(await page.getAttribute('#c-led', 'class'), 'led off');
    assert.equal(await text(page, 'c-state'), 'Проверка');
    for (const id of ['c-players', 'c-ping', 'c-build']) assert.equal(await text(page, id), '—');
    assert.equal(await text(page, 'news-at'), '1');
    assert.equal(await text(page, 'news-count'), '1');
    assert.equal(await text(page, 'news-h'), 'Что нового');

    const attrs = (selector, names) => page.evaluate(([s, n]) => {
      const el = document.querySelector(s);
      return n.map((a) => el.getAttribute(a));
    }, [selector, names]);
    assert.deepEqual(await attrs('#tabs', ['role', 'aria-label']), ['tablist', 'Серверы сети']);
    assert.deepEqual(await attrs('#news', ['aria-labelledby']), ['news-h']);
    assert.deepEqual(await attrs('#notice', ['class', 'role']), ['banner notice', 'status']);
    assert.deepEqual(await attrs('#news-prev', ['aria-label']), ['Предыдущая новость']);
    assert.deepEqual(await attrs('#news-next', ['aria-label']), ['Следующая новость']);
    assert.deepEqual(await attrs('.console', ['aria-label']), ['Состояние сервера']);
    assert.deepEqual(await attrs('#c-trust', ['role']), ['button']);
    assert.equal(await page.evaluate(() => document.getElementById('logo-number')
        .closest('.l1') !== null && document.getElementById('logo-rest').classList
        .contains('l2')), true);
    assert.deepEqual(await attrs('#ready-act', ['class']), ['act']);
    assert.equal(await page.evaluate(() => document.getElementById('c-build')
        .closest('#c-build-cell') !== null && document.getElementById('c-ping')
        .closest('#c-ping-cell') !== null), true);
    host.releaseView(next('idle_news'));
    await host.until('shown');
  });
});

// Each kind's classes, the shape of its content and its icon.
const LEAD = ['span.lbl', 'span.lbl'];
const BAR = ['span.fill', 'span.row', 'span.ink!'];
const KINDS = [
  ['play', 'btn btn-primary', LEAD, 'play'],
  ['install', 'btn btn-primary', LEAD, 'down'],
  ['update', 'btn btn-primary is-long', LEAD, 'again'],
  ['load', 'btn is-load', BAR, 'down'],
  ['verify', 'btn is-load', BAR, 'tick'],
  ['launch', 'btn btn-primary is-busy', ['span.spin.dark!', 'span.lbl'], null],
  ['ingame', 'btn is-quiet', ['span.led!', 'span'], null],
  ['restart', 'btn is-quiet is-long', ['span.spin!', 'span.lbl'], null],
  ['offline', 'btn is-quiet is-action is-long', ['svg.i!', 'span'], 'again'],
  ['stale', 'btn is-quiet is-long', ['span.led.warn!', 'span'], null],
  ['held', 'btn is-quiet is-long', ['span.led.warn!', 'span'], null],
  ['error', 'btn is-quiet is-long', ['span.led.bad!', 'span'], null],
  ['wait', 'btn is-quiet', ['span.spin!', 'span.lbl'], null],
  ['rocket', 'btn is-quiet', ['span.spin!', 'span.lbl'], null],  // unknown: drawn as wait
];

test('each kind of the main button has its classes, content and icon', async () => {
  // A kind the program adds needs its look here.
  assert.deepEqual(KINDS.map(([kind]) => kind).filter((kind) => kind !== 'rocket'),
                   VIEW_WORDS.Kind);
  await withPage({view: next('idle_news')}, async ({host, page}) => {
    for (const [kind, cls, shape, icon] of KINDS) {
      await host.emit(next('idle_news', button(kind)));
      const b = await describeButton(page);
      assert.equal(b.cls, cls, kind);
      assert.deepEqual(b.shape, shape, kind);
      assert.equal(b.icon, icon, kind);
      assert.equal(b.kind, kind, kind);
      assert.equal(b.disabled, 'false', kind);
      assert.match(b.label, /Надпись/, kind);
      if (shape === LEAD) assert.deepEqual(b.inner[0], ['svg.i!'], `${kind}: the icon leads`);
      if (shape === BAR) {
        assert.deepEqual(b.inner[1], ['span', 'span.spin!'], `${kind}: the row`);
        assert.deepEqual(b.inner[2], ['span.row'], `${kind}: the dark copy`);
      }
    }
    // The unknown kind is sent back as drawn; the program refuses it, and the next view tells.
    await page.click('#play');
    await host.until('press');
    assert.deepEqual(host.callsOf('press'), [{kind: 'rocket'}]);
    assert.equal(host.refusals.length, 1);
    host.refusals.length = 0;
  });
});

test('the loading bar: a spinner without progress, the share as fill and number', async () => {
  await withPage({view: next('main_load')}, async ({host, page}) => {
    const measure = () => page.evaluate(() => {
      const play = document.getElementById('play');
      const fill = play.querySelector('.fill').getBoundingClientRect().width;
      const right = play.querySelector('.row').lastElementChild;
      return {fill: fill / play.getBoundingClientRect().width, right: right.className,
              text: right.textContent, p: play.style.getPropertyValue('--p'),
              ink: play.querySelector('.ink').textContent};
    });
    const cases = [
      [null, {fill: 0, right: 'spin', text: '', p: '0%'}],
      [37, {fill: 0.37, right: 'num', text: '37 %', p: '37%'}],
      [100, {fill: 1, right: 'num', text: '100 %', p: '100%'}],
    ];
    // The fill's width eases; the test reads where it comes to rest.
    await page.emulateMedia({reducedMotion: 'reduce'});
    for (const [progress, want] of cases) {
      await host.emit(next('main_load', (v) => { v.button.progress = progress; }));
      const got = await measure();
      assert.ok(Math.abs(got.fill - want.fill) < 0.01, `${progress}: fill ${got.fill}`);
      assert.equal(got.right, want.right, `${progress}`);
      assert.equal(got.text, want.text, `${progress}`);
      assert.equal(got.p, want.p, `${progress}`);
      assert.match(got.ink, /Загрузка/);
    }
  });
});

test('only a changed button or tab list is rebuilt; the focus stays on the button', async () => {
  await withPage({view: next('main_load')}, async ({host, page}) => {
    const keep = () => page.evaluate(() => {
      window.__kids = [...document.getElementById('play').childNodes];
      window.__tabs = [...document.getElementById('tabs').childNodes];
    });
    const same = () => page.evaluate(() => ({
      kids: [...document.getElementById('play').childNodes].every((n, i) => n === window.__kids[i]),
      tabs: [...document.getElementById('tabs').childNodes].every((n, i) => n === window.__tabs[i]),
    }));
    await page.focus('#play');
    await keep();
    await host.emit(next('main_load', (v) => { v.console.players = '7'; v.line.title = 'Иначе'; }));
    assert.equal(await text(page, 'c-players'), '7');
    assert.deepEqual(await same(), {kids: true, tabs: true});

    await host.emit(next('main_load', (v) => { v.button.progress = 38; }));
    assert.deepEqual(await same(), {kids: false, tabs: true});
    assert.equal(await active(page), 'play');

    await keep();
    await host.emit(next('main_load', (v) => {
      v.button.progress = 38;
      v.tabs[1].title = 'Мир 3';
    }));
    assert.deepEqual(await same(), {kids: true, tabs: false});
  });
});

test('a disabled button sends nothing; enabled, it sends its kind', async () => {
  await withPage({view: next('main_load')}, async ({host, page}) => {
    assert.equal(await page.getAttribute('#play', 'aria-disabled'), 'true');
    // Marked disabled only for assistive technology: the button still takes the click.
    await page.click('#play', {force: true});
    await page.keyboard.press('Enter');
    await host.emit(next('main_load', (v) => { v.button.enabled = true; }));
    await page.click('#play');
    await host.until('press');
    assert.deepEqual(host.callsOf('press'), [{kind: 'load'}]);
  });
});

test('the ready line\'s act sends its id, each accepted', async () => {
  await withPage({view: next('idle_news')}, async ({host, page}) => {
    assert.equal(await hidden(page, 'ready-act'), true);
    const ids = VIEW_WORDS.ActId;
    for (const id of ids) {
      await host.emit(next('idle_news', (v) => { v.line.act = {id, label: `Действие ${id}`}; }));
      assert.equal(await text(page, 'ready-act'), `Действие ${id}`);
      await page.click('#ready-act');
    }
    await host.until(() => host.callsOf('act').length === ids.length);
    assert.deepEqual(host.callsOf('act'), ids.map((id) => ({id})));
    await host.emit(next('idle_news'));
    assert.equal(await hidden(page, 'ready-act'), true);
    assert.equal(await text(page, 'ready-title'), fixture('idle_news').line.title);
    assert.equal(await text(page, 'ready-detail'), fixture('idle_news').line.detail);
  });
});

test('the keyboard alone reaches and works the button, the act and the pager', async () => {
  const view = next('news_three', (v) => {
    v.line.act = {id: 'retry', label: 'Повторить'};
  });
  await withPage({view}, async ({host, page}) => {
    const tabTo = async (id) => {
      for (let i = 0; i < 40 && await active(page) !== id; i++) await page.keyboard.press('Tab');
      assert.equal(await active(page), id);
    };
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await tabTo('play');
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    await tabTo('ready-act');
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    await host.until(() => host.callsOf('act').length === 2);
    assert.deepEqual(host.callsOf('press'), [{kind: 'play'}, {kind: 'play'}]);
    assert.deepEqual(host.callsOf('act'), [{id: 'retry'}, {id: 'retry'}]);

    await tabTo('news-next');
    await page.keyboard.press('Enter');
    assert.equal(await text(page, 'news-at'), '2');
    await page.keyboard.press(' ');
    assert.equal(await text(page, 'news-at'), '3');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'news-prev');
    await page.keyboard.press('Enter');
    assert.equal(await text(page, 'news-at'), '2');
  });
});

test('the news: the pager wraps, shrinks to one item, and the notice stands alone', async () => {
  const items = fixture('news_three').news;
  await withPage({view: next('news_three')}, async ({host, page}) => {
    const shown = () => page.evaluate(() => ({
      at: document.getElementById('news-at').textContent,
      count: document.getElementById('news-count').textContent,
      title: document.getElementById('news-title').textContent,
      day: document.getElementById('news-time').textContent,
      date: document.getElementById('news-time').getAttribute('datetime'),
      pager: !document.getElementById('pager').hidden,
    }));
    const item = (i, count) => ({at: String(i + 1), count: String(count), title: items[i].title,
                                 day: items[i].day, date: items[i].date, pager: count > 1});
    assert.deepEqual(await shown(), item(0, 3));
    await page.click('#news-prev');
    assert.deepEqual(await shown(), item(2, 3), 'previous from the first shows the third');
    await page.click('#news-next');
    assert.deepEqual(await shown(), item(0, 3), 'next from the third shows the first');
    await page.click('#news-next');
    assert.deepEqual(await shown(), item(1, 3));

    // A view keeps the item shown; a shorter list lowers it.
    await host.emit(next('news_three', (v) => { v.console.ping = '1 мс'; }));
    assert.deepEqual(await shown(), item(1, 3));
    await host.emit(next('news_three', (v) => { v.news = v.news.slice(0, 1); }));
    assert.deepEqual(await shown(), item(0, 1));
    assert.equal(await hidden(page, 'news'), false);

    // An item without a text hides the text.
    await host.emit(next('news_three', (v) => { v.news = [v.news[1]]; }));
    assert.equal(items[1].body, '');
    assert.equal(await hidden(page, 'news-body'), true);

    await host.emit(next('news_three', (v) => { v.news = []; }));
    assert.equal(await hidden(page, 'news'), false);
    assert.equal(await hidden(page, 'notice'), false);
    assert.equal(await hidden(page, 'news-box'), true);
    assert.equal(await text(page, 'notice-text'), fixture('news_three').notice);

    await host.emit(next('news_three', (v) => { v.news = []; v.notice = null; }));
    assert.equal(await hidden(page, 'news'), true);

    await host.emit(next('news_three', (v) => { v.notice = null; }));
    assert.equal(await hidden(page, 'news'), false);
    assert.equal(await hidden(page, 'notice'), true);
  });
});

test('a news text keeps its line breaks as text', async () => {
  await withPage({view: next('news_three', (v) => {
    v.news[0].body = 'Первая строка\nВторая строка\n<br>третья';
  })}, async ({page}) => {
    const body = await page.evaluate(() => {
      const el = document.getElementById('news-body');
      return {lines: el.innerText.split('\n'), elements: el.children.length,
              height: el.getBoundingClientRect().height,
              line: parseFloat(getComputedStyle(el).lineHeight)};
    });
    assert.deepEqual(body.lines, ['Первая строка', 'Вторая строка', '<br>третья']);
    assert.equal(body.elements, 0);
    assert.ok(body.height >= 3 * body.line - 1, `${body.height} for three lines`);
  });
});

test('the poster: asked once per hash, hidden without a world, on failure and a bad hash',
     async () => {
  const good = fixture('idle_news').world.poster;
  const broken = 'ab'.repeat(32);
  await withPage({view: next('idle_news')}, async ({host, page}) => {
    await page.route(`http://art.localhost/${broken}`, (route) => route.fulfill({status: 404}));
    const poster = () => page.evaluate(() => {
      const img = document.getElementById('poster');
      return {hidden: img.hidden, src: img.getAttribute('src'), data: img.dataset.src};
    });
    // The first picture has loaded before the count starts.
    await page.waitForFunction(() => !document.getElementById('poster').hidden);
    const asked = [];
    page.on('request', (r) => {
      if (new URL(r.url()).hostname === 'art.localhost') asked.push(new URL(r.url()).pathname);
    });
    assert.deepEqual(await poster(),
                     {hidden: false, src: `http://art.localhost/${good}`,
                      data: `http://art.localhost/${good}`});

    await host.emit(next('idle_news', (v) => { v.console.players = '9'; }));
    await host.emit(next('idle_news', (v) => { v.world.tagline = 'Иначе'; }));
    assert.deepEqual(asked, [], 'the same hash is not asked again');

    await host.emit(next('idle_news', (v) => { v.world = null; }));
    assert.deepEqual(await poster(), {hidden: true, src: null, data: ''});
    for (const id of ['kicker', 'logo', 'tagline']) assert.equal(await hidden(page, id), true);

    await host.emit(next('idle_news', (v) => { v.world.poster = broken; }));
    await page.waitForFunction(() => document.getElementById('poster').hidden &&
        document.getElementById('poster').complete);
    assert.deepEqual(asked, [`/${broken}`]);
    assert.equal((await poster()).hidden, true, 'a failed picture is hidden');

    for (const bad of ['AB'.repeat(32), 'ab'.repeat(31), `${'ab'.repeat(31)}/x`, '../../x', '']) {
      await host.emit(next('idle_news', (v) => { v.world.poster = bad; }));
      assert.deepEqual(await poster(), {hidden: true, src: null, data: ''}, bad);
    }
    assert.deepEqual(asked, [`/${broken}`], 'a bad hash asks nothing');
  });
});

test('the world sign: title as label, pieces as text, empty lines hidden', async () => {
  await withPage({view: next('idle_news')}, async ({host, page}) => {
    const world = fixture('idle_news').world;
    assert.equal(await page.getAttribute('#logo', 'aria-label'), world.title);
    assert.equal(await text(page, 'kicker'), world.kicker);
    assert.equal(await text(page, 'logo-first'), world.first);
    assert.equal(await text(page, 'logo-number'), world.number);
    assert.equal(await text(page, 'logo-rest'), world.rest);
    assert.equal(await text(page, 'tagline'), world.tagline);
    await host.emit(next('idle_news', (v) => { v.world.rest = ''; v.world.tagline = ''; }));
    assert.equal(await hidden(page, 'logo-rest'), true);
    assert.equal(await hidden(page, 'tagline'), true);
    assert.equal(await hidden(page, 'logo'), false);
    assert.equal(await hidden(page, 'kicker'), false);
  });
});

test('the tabs: one per world, then the label "Скоро"; they send nothing', async () => {
  await withPage({view: next('idle_news')}, async ({host, page}) => {
    const tabs = () => page.evaluate(() => [...document.getElementById('tabs').children].map(
        (t) => [t.tagName, t.className, t.getAttribute('role'), t.getAttribute('aria-selected'),
                t.textContent.trim(), t.firstElementChild && t.firstElementChild.getAttribute('class'),
                t.firstElementChild && t.firstElementChild.getAttribute('aria-hidden')]));
    const soon = ['SPAN', 'soon', null, null, 'Скоро', null, null];
    assert.deepEqual(await tabs(), [
      ['BUTTON', 'world-tab', 'tab', 'true', 'Северный предел', 'i', 'true'],
      ['BUTTON', 'world-tab', 'tab', 'false', 'Мир 2', 'i', 'true'],
      soon,
    ]);
    await page.click('.world-tab >> nth=1');
    await host.emit(next('idle_news', (v) => { v.tabs = []; }));
    assert.deepEqual(await tabs(), [soon]);
    assert.deepEqual(host.names(), ['shell:listen', 'view', 'shown']);
  });
});

// "Скоро" tells of worlds to come: it reads as a label, not as one more tab to press. Drawn as a
// disabled tab it had a tab's height, letters and box, and an empty square where a world's sign
// stands: a door that would not open.
test('"Скоро" looks like a label beside the tabs, not like a tab', async () => {
  await withPage({view: next('idle_news')}, async ({page}) => {
    const look = await page.evaluate(() => {
      const strip = document.getElementById('tabs');
      const tab = strip.querySelector('.world-tab');
      const soon = strip.lastElementChild;
      const box = (el) => el.getBoundingClientRect();
      const css = (el) => getComputedStyle(el);
      return {
        pressable: soon.matches('button, [role="tab"], [tabindex]'),
        square: soon.querySelector('.sq') !== null,
        // Well short of the tab's height, and framed apart from it.
        shorter: box(soon).height <= box(tab).height / 2,
        smaller: parseFloat(css(soon).fontSize) < parseFloat(css(tab).fontSize),
        framed: css(soon).borderTopStyle !== 'none',
        centred: Math.abs((box(soon).top + box(soon).bottom) - (box(tab).top + box(tab).bottom)) <= 2,
        cursor: css(soon).cursor,
      };
    });
    assert.deepEqual(look, {pressable: false, square: false, shorter: true, smaller: true,
                            framed: true, centred: true, cursor: 'default'});
  });
});

// Each world tab as the player reads it: its tooltip, the part of its title in view against
// the width of the first word (plus one letter for the ellipsis when the title is cut), and
// its box against the strip's visible box and the tab before it.
const readTabs = (page) => page.evaluate(() => {
  const strip = document.getElementById('tabs').getBoundingClientRect();
  let before = null;
  return [...document.querySelectorAll('#tabs .world-tab:not(:disabled)')].map((tab) => {
    const title = tab.querySelector('.title');
    const node = title.firstChild;
    const widthOf = (from, to) => {
      const range = document.createRange();
      range.setStart(node, from);
      range.setEnd(node, to);
      return range.getBoundingClientRect().width;
    };
    const word = /^\S+/.exec(node.data)[0];
    const cut = title.scrollWidth > title.clientWidth + 1;
    const box = tab.getBoundingClientRect();
    const out = {
      name: node.data,
      tooltip: tab.title,
      selected: tab.getAttribute('aria-selected') === 'true',
      firstWhole: title.clientWidth + 1 >= widthOf(0, word.length) + (cut ? widthOf(0, 1) : 0),
      cut,
      inStrip: box.left >= strip.left - 1 && box.right <= strip.right + 1,
      apart: !before || box.left >= before.right - 1,
    };
    before = box;
    return out;
  });
});

test('long world names keep their first word and show whole on hover', async () => {
  const long = (n) => `Северо-Восточный Заполярный предел ${n}`;
  const cases = [
    {name: 'two', titles: ['Северный предел', 'Мир 2']},
    {name: 'three long', titles: [1, 2, 3].map(long), selected: 2},
    {name: 'five long', titles: [1, 2, 3, 4, 5].map(long), selected: 4},
    {name: 'one long word each', titles: ['Заполярьевосточье', 'Приозерноземье', 'Ёлкино'],
     selected: 1},
    {name: 'many short', titles: Array.from({length: 9}, (_, i) => `Мир ${i + 1}`), selected: 8},
  ];
  // The page's faces held until the tabs have been drawn in the fallback face, as on a busy
  // machine: the tabs change width when they come.
  cases.push({...cases[2], name: 'five long, faces late', late: true});
  for (const c of cases) {
    const view = fixture('idle_news');
    view.tabs = c.titles.map((title, i) => ({title, selected: i === (c.selected ?? 0)}));
    const before = c.late ?
        (page) => page.route(/\/fonts\/.*\.ttf$/, async (route) => {
          await page.waitForFunction(() => document.querySelector('#tabs .world-tab'));
          await route.continue();
        }) :
        null;
    await withPage({view, before}, async (session) => {
      await session.page.evaluate(() => document.fonts.ready);
      // Sizes that changed are seen at the next frame.
      await session.page.evaluate(
          () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const tabs = await readTabs(session.page);
      assert.deepEqual(tabs.map((t) => t.name), c.titles, c.name);
      for (const t of tabs) {
        assert.equal(t.tooltip, t.name, `${c.name}: the tooltip of "${t.name}"`);
        assert.ok(t.firstWhole, `${c.name}: "${t.name}" shows less than its first word`);
        assert.ok(t.apart, `${c.name}: "${t.name}" overlaps the tab before it`);
        // A short name is never cut: "Мир 9" cut to "Мир…" would tell the worlds apart no more.
        if ([...t.name].length <= 12) assert.ok(!t.cut, `${c.name}: "${t.name}" is cut`);
      }
      assert.ok(tabs.find((t) => t.selected).inStrip, `${c.name}: the selected tab is out of view`);
      await checkPage(session, `main-tabs-${c.name.replaceAll(' ', '-')}`);
    });
  }
  // The long fixture's strip scrolls sideways by the wheel and stays within the top strip.
  await withPage({view: fixture('idle_news-long')}, async ({page}) => {
    const strip = () => page.evaluate(() => {
      const el = document.getElementById('tabs');
      return {left: el.scrollLeft, cls: el.className};
    });
    assert.equal((await strip()).cls, 'tabs cut-end');
    await page.mouse.move(640, 30);
    await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => document.getElementById('tabs').scrollLeft > 0);
    assert.match((await strip()).cls, /cut-start/);
  });
});

test('the console: the light by its state, the values as text', async () => {
  await withPage({view: next('idle_news')}, async ({host, page}) => {
    for (const [led, cls] of [['ok', 'led'], ['warn', 'led warn'], ['off', 'led off'],
                              ['bad', 'led bad']]) {
      await host.emit(next('idle_news', (v) => { v.console.led = led; }));
      assert.equal(await page.getAttribute('#c-led', 'class'), cls, led);
    }
    const view = fixture('idle_news');
    assert.equal(await text(page, 'c-state'), view.console.state);
    assert.equal(await text(page, 'c-players'), view.console.players);
    assert.equal(await text(page, 'c-ping'), view.console.ping);
    assert.equal(await text(page, 'c-build'), view.console.build);
    assert.equal(await text(page, 'c-version'), view.version);
  });
});

test('long texts stay in their regions and the page does not scroll', async () => {
  const names = ['idle_news-long', 'news_three-long', 'main_load-long', 'failure_av01-long',
                 'main_update-long', 'signed_out-long', 'offline-long'];
  for (const name of names) {
    await withPage({view: next(name)}, async ({page}) => {
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      assert.deepEqual(await spills(page), [], name);
      const boxes = await page.evaluate(() => {
        const box = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
        return {copy: box('#copy'), logo: box('#logo'), news: box('#news'), tabs: box('#tabs'),
                right: box('.right'), mark: box('.mark')};
      });
      assert.ok(boxes.logo.right <= 56 + 640 + 0.5, `${name}: the sign is cut at the column`);
      assert.ok(boxes.copy.top >= 60, `${name}: the column stays under the top strip`);
      if (boxes.news.height > 0) assert.ok(boxes.news.top >= 60, `${name}: the news too`);
      if (boxes.tabs.width > 0) {
        assert.ok(boxes.tabs.left >= boxes.mark.right && boxes.tabs.right <= boxes.right.left,
                  `${name}: the tabs stay between the mark and the right part`);
      }
    });
  }
});

test('under reduced motion the loading stripes and spinners stand still', async () => {
  for (const name of ['main_load', 'main_verify', 'main_launch']) {
    await withPage({view: next(name)}, async ({page}) => {
      assert.deepEqual(await movingWithReducedMotion(page), [], name);
    });
  }
});

test('the main screen\'s states pass the page check', async () => {
  const shots = [['main_install', 'install'], ['main_load', 'load-37'], ['main_launch', 'launch'],
                 ['in_game', 'ingame'], ['offline', 'offline'], ['failure_av01', 'error'],
                 ['news_three', 'news-three'], ['login_world', 'login-sign'],
                 ['news_three-long', 'news-three-long']];
  for (const [name, shot] of shots) {
    await withPage({view: next(name)}, async (session) => {
      await session.page.waitForFunction(() => !document.getElementById('poster').hidden ||
          !document.getElementById('poster').getAttribute('src'));
      await checkPage(session, `main-${shot}`);
    });
  }
});

// A first start whose catalog failed knows no world: the sign-in screen's column, empty of a
// world's sign, shows the failure's text and code instead, in view and not covered; once a world
// is known the sign takes the column again and the line goes.
test('the sign-in screen without a world shows why, with the failure\'s code', async () => {
  const failed = (title, code, act) => (view) => {
    view.world = null;
    view.button = {kind: 'error', label: `Ошибка · ${code}`, progress: null, enabled: false};
    view.line = {title, detail: `Код ${code}`, act};
  };
  const cases = [
    ['Не удалось проверить список серверов. Игра не запускается', 'SIG-01',
     {id: 'retry', label: 'Повторить'}],
    ['Нет связи. Проверьте интернет', 'NET-01', null],
  ];
  await withPage({view: fixture('login_form')}, async ({host, page}) => {
    for (const [title, code, act] of cases) {
      await host.emit(next('login_form', failed(title, code, act)));
      const seen = await page.evaluate(() => {
        const shown = (id) => {
          const el = document.getElementById(id);
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) return null;
          const x = Math.min(r.left + 4, innerWidth - 1);
          const y = r.top + r.height / 2;
          const top = document.elementFromPoint(x, y);
          return {text: el.textContent, inside: r.left >= 0 && r.right <= innerWidth &&
                  r.top >= 0 && r.bottom <= innerHeight, onTop: el.contains(top)};
        };
        const auth = document.getElementById('auth').getBoundingClientRect();
        const title = document.getElementById('ready-title').getBoundingClientRect();
        return {title: shown('ready-title'), detail: shown('ready-detail'),
                clearOfForm: title.right <= auth.left};
      });
      assert.deepEqual(seen, {title: {text: title, inside: true, onTop: true},
                              detail: {text: `Код ${code}`, inside: true, onTop: true},
                              clearOfForm: true}, code);
      assert.equal(await hidden(page, 'ready-act'), act === null, code);
    }
    // A world known again: its sign, and no line on the sign-in screen.
    await host.emit(next('login_form', (view) => { view.world = fixture('idle_news').world; }));
    const line = await page.evaluate(() =>
      document.getElementById('ready').getBoundingClientRect().height);
    assert.equal(line, 0);
    assert.equal(await hidden(page, 'logo'), false);
  });
});

// The main button changes its look at once with its kind: its new letters are drawn at once, so
// a ground that faded from the accent would leave light letters on yellow, unreadable for as
// long as a busy machine takes to finish the fade.
test('the main button takes its new ground at once when its kind changes', async () => {
  const steps = [['install', 'verify'], ['verify', 'load'], ['play', 'launch'], ['load', 'play']];
  await withPage({view: next('idle_news')}, async ({host, page}) => {
    for (const [from, to] of steps) {
      await host.emit(next('idle_news', button(from, from === 'load' ? 100 : null)));
      await page.waitForFunction((k) => document.getElementById('play').dataset.kind === k, from);
      await host.emit(next('idle_news', button(to, to === 'load' ? 40 : null)));
      await page.waitForFunction((k) => document.getElementById('play').dataset.kind === k, to);
      const ground = await page.evaluate(() => {
        const play = document.getElementById('play');
        const now = getComputedStyle(play).backgroundColor;
        const fading = play.getAnimations().filter((a) => a.transitionProperty &&
            a.transitionProperty.startsWith('background')).length;
        return {now, fading};
      });
      assert.equal(ground.fading, 0, `${from} → ${to}: ${ground.now}`);
    }
  });
});
