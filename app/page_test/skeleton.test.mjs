// The page's skeleton and view protocol: the start, the order of views, text only, the
// confirmation, the page-wide keys, the window buttons and the policy.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {checkPage, fixture, fixtures, hostileFindings, UI, violations, withPage}
  from './harness.mjs';

// A copy of a fixture with its own number and confirmation title.
function numbered(name, seq, title) {
  const view = fixture(name);
  view.seq = seq;
  if (title !== undefined) view.confirm = {title, text: 'Текст', yes: 'Да'};
  return view;
}

const active = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

test('the start listens, asks for the view, and shows the window last', async () => {
  await withPage({view: fixture('signed_out')}, async ({host, page}) => {
    assert.deepEqual(host.names(), ['shell:listen', 'view', 'shown']);
    assert.deepEqual(host.calls[0].args, {event: 'view'});
    assert.equal(await page.getAttribute('#win', 'data-screen'), 'login');
  });
});

test('the document holds the window and its layers in order', async () => {
  await withPage({view: fixture('signed_out')}, async ({page}) => {
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.equal(await page.title(), 'Ортег');
    // The background, then one layer over it holding everything else.
    const layers = await page.evaluate(() => {
      const names = (el) => [...el.children].map((c) => c.id || `.${c.classList[0]}`);
      return {win: names(document.getElementById('win')),
              front: names(document.querySelector('#win > .front'))};
    });
    assert.deepEqual(layers.win, ['bg', '.front']);
    assert.deepEqual(layers.front, ['.sky', '.scrim', '.vignette', '.grain', 'dim', '.top', 'copy',
                                    'news', 'crash', 'log', 'update', 'auth', 'menu', 'settings',
                                    'trust', 'acct-dim', 'acct', 'confirm-dim', 'confirm',
                                    '.console']);
    const quiet = await page.evaluate(() =>
      ['#bg', '.sky', '.scrim', '.vignette', '.grain', '#dim', '.front']
          .map((s) => document.querySelector(s).getAttribute('aria-hidden')));
    assert.deepEqual(quiet, ['true', 'true', 'true', 'true', 'true', 'true', null]);
    const confirm = await page.evaluate(() => {
      const el = document.getElementById('confirm');
      return ['role', 'aria-modal', 'aria-labelledby', 'aria-describedby'].map(
          (a) => el.getAttribute(a));
    });
    assert.deepEqual(confirm, ['alertdialog', 'true', 'confirm-h', 'confirm-text']);
    assert.equal(await page.getAttribute('.caption', 'role'), 'group');
    assert.equal(await page.getAttribute('.caption', 'aria-label'), 'Окно');
    assert.equal(await page.getAttribute('#win-close', 'class'), 'cap cap-close');
  });
});

test('the window is shown when the view is refused, and later events are drawn', async () => {
  await withPage({fail: ['view']}, async ({host, page}) => {
    assert.deepEqual(host.names(), ['shell:listen', 'view', 'shown']);
    await host.emit(numbered('idle_news', 3));
    assert.equal(await page.getAttribute('#win', 'data-screen'), 'main');
  });
});

test('the window is shown when listening fails', async () => {
  await withPage({fail: ['shell:listen'], view: fixture('idle_news')}, async ({host, page}) => {
    assert.deepEqual(host.names(), ['shell:listen', 'view', 'shown']);
    assert.equal(await page.getAttribute('#win', 'data-screen'), 'main');
  });
});

test('only a view newer than the one drawn is drawn, whatever the order', async () => {
  await withPage({hold: true, wait: false}, async ({host, page}) => {
    await host.until('view');
    await host.emit(numbered('idle_news', 5, 'первый пятый'));
    await host.emit(numbered('crashed', 3, 'третий'));
    await host.emit(numbered('update_card', 5, 'второй пятый'));
    host.releaseView(numbered('signed_out', 4, 'ответ'));
    await host.until('shown');
    assert.equal(await text(page, 'confirm-h'), 'первый пятый');
    assert.equal(await page.getAttribute('#win', 'data-screen'), 'main');
    assert.deepEqual(host.names(), ['shell:listen', 'view', 'shown']);
  });
});

test('hostile texts make no element, run nothing and read back as given', async () => {
  const hostile = fixtures().filter((f) => f.variant === 'hostile');
  assert.ok(new Set(hostile.map((f) => f.screen)).size === 4, 'a hostile fixture per screen');
  await withPage({}, async ({host, page}) => {
    let seq = 1;
    for (const f of hostile) {
      const view = fixture(f.name);
      view.seq = seq++;
      await host.emit(view);
      assert.deepEqual(await hostileFindings(page, f.hostile), [], f.name);
      if (view.confirm) {
        assert.equal(await text(page, 'confirm-h'), view.confirm.title);
        assert.equal(await text(page, 'confirm-text'), view.confirm.text);
        assert.equal(await text(page, 'confirm-yes-label'), view.confirm.yes);
      }
    }
    assert.deepEqual(await violations(page), []);
  });
});

test('no fixture draws anything the policy refuses', async () => {
  await withPage({}, async (session) => {
    let seq = 1;
    for (const f of fixtures()) {
      const view = fixture(f.name);
      view.seq = seq++;
      await session.host.emit(view);
      assert.deepEqual(await violations(session.page), [], f.name);
    }
    assert.deepEqual(session.errors, []);
  });
});

test('an inline script and a style attribute are refused under the policy', async () => {
  const page = fs.readFileSync(path.join(UI, 'index.html'), 'utf8')
                   .replace('</head>', '<script>window.__inline = 1;</script>\n</head>')
                   .replace('<div id="win" class="win"',
                            '<div id="win" class="win" style="color: rgb(1, 2, 3)"');
  assert.notEqual(page, fs.readFileSync(path.join(UI, 'index.html'), 'utf8'));
  await withPage({extra: {'/inline.html': page}, path: '/inline.html',
                  view: fixture('signed_out')}, async (session) => {
    assert.equal(await session.page.evaluate(() => window.__inline), undefined);
    assert.notEqual(await session.page.evaluate(
        () => getComputedStyle(document.getElementById('win')).color), 'rgb(1, 2, 3)');
    const refused = (await violations(session.page)).map((v) => v.directive).sort();
    assert.deepEqual(refused, ['script-src-elem', 'style-src-attr']);
    // The page's own scripts still ran.
    assert.equal(await session.page.getAttribute('#win', 'data-screen'), 'login');
  });
});

test('an HTML sink is refused at run time', async () => {
  await withPage({view: fixture('signed_out')}, async ({page}) => {
    const threw = await page.evaluate(() => {
      try {
        document.getElementById('confirm-text').innerHTML = '<b>x</b>';
        return false;
      } catch {
        return true;
      }
    });
    assert.equal(threw, true);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#confirm-text b').length), 0);
    assert.deepEqual((await violations(page)).map((v) => v.directive),
                     ['require-trusted-types-for']);
  });
});

test('the confirmation is worked by the keyboard alone', async () => {
  await withPage({view: fixture('downloading')}, async ({host, page}) => {
    const view = fixture('downloading');
    assert.equal(await hidden(page, 'confirm'), false);
    assert.equal(await hidden(page, 'confirm-dim'), false);
    assert.equal(await text(page, 'confirm-h'), view.confirm.title);
    assert.equal(await text(page, 'confirm-text'), view.confirm.text);
    assert.equal(await text(page, 'confirm-yes-label'), view.confirm.yes);
    assert.equal(await text(page, 'confirm-no'), 'Отмена');
    assert.equal(await active(page), 'confirm-no');

    const steps = [['Tab', 'confirm-yes'], ['Tab', 'confirm-no'], ['Shift+Tab', 'confirm-yes'],
                   ['Shift+Tab', 'confirm-no'], ['Shift+Tab', 'confirm-yes']];
    for (const [key, then] of steps) {
      await page.keyboard.press(key);
      assert.equal(await active(page), then, `after ${key}`);
    }

    await page.keyboard.press('Enter');  // on the first button
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');  // on "Отмена"
    await page.keyboard.press('Escape');
    await page.keyboard.press('Tab');
    await page.keyboard.press(' ');
    await host.until((c) => host.callsOf('confirm').length === 4);
    assert.deepEqual(host.callsOf('confirm'),
                     [{yes: true}, {yes: false}, {yes: false}, {yes: true}]);
    assert.equal(await hidden(page, 'confirm'), false, 'the page does not close it itself');

    const next = fixture('downloading');
    next.seq += 1;
    await host.emit(next);
    assert.equal(await hidden(page, 'confirm'), false, 'the same question stays');
    next.seq += 1;
    next.confirm = null;
    await host.emit(next);
    assert.equal(await hidden(page, 'confirm'), true);
    assert.equal(await hidden(page, 'confirm-dim'), true);
  });
});

test('the skeleton and the confirmation pass the page check', async () => {
  await withPage({view: fixture('login_form')}, async (session) => {
    await checkPage(session, 'skeleton-login');
  });
  await withPage({view: fixture('downloading')}, async (session) => {
    await checkPage(session, 'skeleton-confirm');
  });
});

// Opens what the test names over the drawn view, as the menu and sheet handlers will.
async function open(page, what) {
  await page.evaluate((parts) => {
    const $ = (id) => document.getElementById(id);
    if (parts.includes('sheet')) {
      $('settings').hidden = false;
      $('win').classList.add('has-sheet');
      $('dim').hidden = false;
    }
    if (parts.includes('menu')) {
      $('menu').hidden = false;
      $('nick').classList.add('is-open');
      $('nick').setAttribute('aria-expanded', 'true');
    }
    if (parts.includes('acct')) {
      $('acct').hidden = false;
      $('acct-dim').hidden = false;
      $('acct-close').focus();
    }
  }, what);
}

const sheetOpen = (page) =>
    page.evaluate(() => document.getElementById('win').classList.contains('has-sheet'));

test('Escape: the confirmation answers no before anything under it', async () => {
  await withPage({view: fixture('dialog_confirm')}, async ({host, page}) => {
    await open(page, ['acct']);
    await page.focus('#confirm-no');
    await page.keyboard.press('Escape');
    await host.until('confirm');
    assert.deepEqual(host.callsOf('confirm'), [{yes: false}]);
    assert.deepEqual(host.callsOf('account_act'), []);
  });
});

test('Escape: the account dialog closes through the front', async () => {
  await withPage({view: fixture('link_dialog')}, async ({host, page}) => {
    await open(page, ['acct']);
    await page.keyboard.press('Escape');
    await host.until('account_act');
    assert.deepEqual(host.callsOf('account_act'), [{act: 'close'}]);
  });
});

test('Escape: the menu over a sheet closes first, the sheet second', async () => {
  await withPage({view: fixture('idle_news')}, async ({host, page}) => {
    await open(page, ['sheet', 'menu']);
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, 'menu'), true);
    assert.equal(await sheetOpen(page), true);
    assert.equal(await active(page), 'nick');
    assert.equal(await page.getAttribute('#nick', 'aria-expanded'), 'false');
    await page.keyboard.press('Escape');
    assert.equal(await sheetOpen(page), false);
    assert.equal(await hidden(page, 'settings'), true);
    assert.equal(await hidden(page, 'dim'), true);
    assert.deepEqual(host.names(), ['shell:listen', 'view', 'shown']);
  });
});

test('Escape: the crash screen leaves, but not past a sheet, the menu or a question', async () => {
  await withPage({view: fixture('crashed')}, async ({host, page}) => {
    await open(page, ['sheet']);
    await page.keyboard.press('Escape');
    assert.equal(await sheetOpen(page), false);
    assert.equal(await hidden(page, 'dim'), false, 'the crash screen keeps its dim layer');
    await open(page, ['menu']);
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, 'menu'), true);
    assert.deepEqual(host.callsOf('crash_act'), []);

    const asked = fixture('crashed');
    asked.seq += 1;
    asked.confirm = {title: 'Выйти?', text: 'Игра закрыта', yes: 'Выйти'};
    await host.emit(asked);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    assert.deepEqual(host.callsOf('crash_act'), []);

    asked.seq += 1;
    asked.confirm = null;
    await host.emit(asked);
    await page.keyboard.press('Escape');
    await host.until('crash_act');
    assert.deepEqual(host.callsOf('crash_act'), [{act: 'leave'}]);
  });
});

test('the context menu opens only in input fields', async () => {
  await withPage({view: fixture('login_form')}, async ({page}) => {
    await page.evaluate(() => {
      window.__menus = [];
      window.addEventListener('contextmenu', (e) => {
        window.__menus.push([e.target.id || e.target.tagName, !e.defaultPrevented]);
      });
    });
    await page.click('#l-user', {button: 'right'});
    await page.click('#l-pass', {button: 'right'});
    await page.click('.mark', {button: 'right'});
    await page.click('#l-go', {button: 'right'});
    await page.mouse.click(640, 300, {button: 'right'});
    const menus = await page.evaluate(() => window.__menus);
    assert.deepEqual(menus.slice(0, 4),
                     [['l-user', true], ['l-pass', true], ['DIV', false], ['l-go', false]]);
    assert.equal(menus[4][1], false);
  });
});

test('entering the login screen focuses the nick field', async () => {
  await withPage({view: fixture('login_form')}, async ({host, page}) => {
    assert.equal(await active(page), 'l-user');
    // A repeated login view leaves the focus where the player put it.
    await page.focus('#l-pass');
    const again = fixture('login_form');
    again.seq += 1;
    await host.emit(again);
    assert.equal(await active(page), 'l-pass');
    // From the main screen back to the login screen.
    const main = fixture('idle_news');
    main.seq = again.seq + 1;
    await host.emit(main);
    await page.focus('#win-min');
    const back = fixture('login_form');
    back.seq = main.seq + 1;
    await host.emit(back);
    assert.equal(await active(page), 'l-user');
  });
  await withPage({view: fixture('login_confirm')}, async ({page}) => {
    assert.equal(await active(page), 'confirm-no');
  });
});

test('the window buttons show where the page draws the caption', async () => {
  // Each case names its system, so the table holds in both passes.
  const cases = [
    {name: 'frameless shell', os: 'linux', ownCaption: false, shown: true},
    {name: 'Windows', os: 'windows', ownCaption: false, shown: true},
    {name: 'Windows, whatever the shell says', os: 'windows', ownCaption: true, shown: true},
    {name: 'a shell with a caption', os: 'linux', ownCaption: true, shown: false},
    {name: 'a user agent naming Windows only inside a word', os: 'linux', ownCaption: true,
     userAgent: 'Mozilla/5.0 (X11; Linux x86_64; NotWindows) Chrome/130.0.0.0', shown: false},
  ];
  for (const c of cases) {
    await withPage({view: fixture('signed_out'), os: c.os, ownCaption: c.ownCaption,
                    userAgent: c.userAgent}, async ({page}) => {
      assert.equal(await page.isVisible('#win-min'), c.shown, c.name);
      assert.equal(await page.isVisible('#win-close'), c.shown, c.name);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.os),
                   c.os === 'windows' ? 'windows' : undefined, c.name);
      // WebView2 shows the page at the plain-HTTP form of its scheme's origin.
      if (c.os === 'windows') assert.equal(new URL(page.url()).hostname, 'orteg.localhost');
    });
  }
});

test('"Свернуть" and "Закрыть" are reached by Tab and send their commands', async () => {
  for (const name of ['signed_out', 'idle_news', 'update_card']) {
    await withPage({view: fixture(name)}, async ({host, page}) => {
      assert.equal(await page.getAttribute('#win-min', 'aria-label'), 'Свернуть');
      assert.equal(await page.getAttribute('#win-min', 'title'), 'Свернуть');
      assert.equal(await page.getAttribute('#win-close', 'aria-label'), 'Закрыть');
      assert.equal(await page.getAttribute('#win-close', 'title'), 'Закрыть');
      await page.evaluate(() => document.activeElement && document.activeElement.blur());
      for (let i = 0; i < 30 && await active(page) !== 'win-min'; i++) {
        await page.keyboard.press('Tab');
      }
      assert.equal(await active(page), 'win-min', name);
      await page.keyboard.press('Enter');
      await page.keyboard.press('Tab');
      assert.equal(await active(page), 'win-close', name);
      await page.keyboard.press(' ');
      await host.until('close');
      assert.deepEqual(host.names().slice(3), ['minimize', 'close'], name);
    });
  }
});

test('the top strip and the mark are drag handles', async () => {
  await withPage({view: fixture('signed_out')}, async ({page}) => {
    assert.equal(await page.getAttribute('.top', 'data-shell-drag-region'), '');
    assert.equal(await page.getAttribute('.mark', 'data-shell-drag-region'), '');
  });
});

test('each screen shows its own layers', async () => {
  const table = {
    login: {shown: ['#auth', '#copy', '.mark', '.console', '#win-min'],
            hidden: ['#tabs', '.play-row', '#news', '#crash', '#log', '#gear', '#nick',
                     '#c-build-cell']},
    main: {shown: ['#tabs', '#gear', '#nick', '#copy', '.play-row', '#news', '.console',
                   '#c-build-cell'],
           hidden: ['#auth', '#crash', '#log']},
    crash: {shown: ['#tabs', '#gear', '#nick', '#crash', '#log', '.console'],
            hidden: ['#copy', '#news', '#auth']},
    update: {shown: ['#update', '.mark', '.console', '#win-min'],
             hidden: ['#tabs', '#gear', '#nick', '#copy', '#news', '#auth', '#crash', '#log']},
  };
  const sheet = {shown: ['#settings', '.top', '.console'],
                 hidden: ['#copy', '#news', '#auth', '#crash', '#log', '#update']};
  await withPage({view: fixture('signed_out')}, async ({page}) => {
    // Only the screen rules decide here: every layer the views would show is unhidden.
    await page.evaluate(() => {
      for (const id of ['news', 'update', 'settings']) document.getElementById(id).hidden = false;
    });
    const displayed = (selector) => page.evaluate(
        (s) => getComputedStyle(document.querySelector(s)).display !== 'none', selector);
    for (const withSheet of [false, true]) {
      for (const [screen, {shown, hidden}] of Object.entries(table)) {
        await page.evaluate(([s, on]) => {
          const win = document.getElementById('win');
          win.dataset.screen = s;
          win.classList.toggle('has-sheet', on);
        }, [screen, withSheet]);
        const expect = withSheet ?
            {shown: sheet.shown, hidden: [...new Set([...hidden, ...sheet.hidden])]} :
            {shown, hidden};
        for (const s of expect.shown) {
          if (withSheet && sheet.hidden.includes(s)) continue;
          assert.equal(await displayed(s), true, `${screen}${withSheet ? ' + sheet' : ''}: ${s}`);
        }
        for (const s of expect.hidden) {
          assert.equal(await displayed(s), false, `${screen}${withSheet ? ' + sheet' : ''}: ${s}`);
        }
      }
    }
  });
});
