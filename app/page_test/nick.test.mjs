// The nick menu and the two account dialogs: opening and closing the menu, its rows and marks,
// the dialogs' steps as the view gives them, the local checks before sending, the focus, the
// keyboard alone. The pictures and the long and hostile texts are in nick_look_*.test.mjs.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {fixture, screenshot, withPage} from './harness.mjs';

let seq = 5000;
function next(name, change = () => {}) {
  const view = fixture(name);
  view.seq = ++seq;
  change(view);
  return view;
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const shown = (page, id) => page.evaluate((i) => document.getElementById(i).checkVisibility(), id);
const active = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const calls = (host) => host.calls.filter((c) => !['view', 'shown', 'shell:listen'].includes(c.name));

// Lets the page's handlers and the host's recording settle after a key or a press.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)));

async function openMenu(page) {
  await page.click('#nick');
  assert.equal(await hidden(page, 'menu'), false);
}

test('opening the menu focuses the first usable row', async () => {
  const cases = [
    ['menu_linked', () => {}, 'menu-tg'],
    ['menu_linked', (v) => { v.menu.telegram.enabled = false; }, 'menu-pass'],
    ['menu_playing', () => {}, 'menu-out'],
    ['menu_bare', () => {}, 'menu-out'],
  ];
  for (const [name, change, first] of cases) {
    await withPage({view: next(name, change)}, async ({page}) => {
      assert.equal(await page.getAttribute('#nick', 'aria-expanded'), 'false');
      await openMenu(page);
      assert.equal(await active(page), first, name);
      assert.equal(await page.getAttribute('#nick', 'aria-expanded'), 'true');
      assert.equal(await page.evaluate(() => document.getElementById('nick').className), 'nick is-open');
      // The nick button toggles it shut again.
      await page.click('#nick');
      assert.equal(await hidden(page, 'menu'), true);
      assert.equal(await page.getAttribute('#nick', 'aria-expanded'), 'false');
    });
  }
});

test('the nick names the button and the menu', async () => {
  await withPage({view: next('menu_linked')}, async ({page, host}) => {
    assert.equal(await text(page, 'nick-name'), 'steve');
    assert.equal(await text(page, 'menu-name'), 'steve');
    assert.equal(await page.getAttribute('#nick', 'aria-label'), 'Аккаунт steve');
    await openMenu(page);
    // Shown as the player spells it: a name's case is part of the name.
    const rendered = (id) => page.evaluate((i) => document.getElementById(i).innerText, id);
    assert.equal(await rendered('nick-name'), 'steve');
    assert.equal(await rendered('menu-name'), 'steve');
    // A view without a nick closes the open menu.
    await host.emit(next('menu_linked', (v) => { v.nick = null; }));
    assert.equal(await hidden(page, 'menu'), true);
    assert.equal(await text(page, 'nick-name'), '');
    assert.equal(await page.getAttribute('#nick', 'aria-label'), 'Аккаунт');
  });
});

test('menu rows: a disabled one does nothing, an enabled one sends its act', async () => {
  await withPage({view: next('menu_playing')}, async ({page, host}) => {
    await openMenu(page);
    // Marked disabled, not disabled: the press reaches the page, which ignores it.
    await page.click('#menu-tg', {force: true});
    await page.click('#menu-pass', {force: true});
    await settle(page);
    assert.equal(await hidden(page, 'menu'), false);
    assert.deepEqual(calls(host), []);
    // A press outside closes it.
    await page.mouse.click(400, 400);
    assert.equal(await hidden(page, 'menu'), true);
  });
  for (const [row, act] of [['menu-tg', 'link'], ['menu-pass', 'password']]) {
    await withPage({view: next('menu_linked')}, async ({page, host}) => {
      await openMenu(page);
      await page.click(`#${row}`);
      await host.until('account_act');
      assert.equal(await hidden(page, 'menu'), true);
      assert.equal(await active(page), 'nick');
      assert.deepEqual(calls(host), [{name: 'account_act', args: {act}}]);
    });
  }
});

test('without rows the menu holds the head and "Выйти", which signs out', async () => {
  await withPage({view: next('menu_bare')}, async ({page, host}) => {
    await openMenu(page);
    assert.equal(await shown(page, 'menu-account'), false);
    assert.equal(await shown(page, 'menu-line'), false);
    assert.equal(await shown(page, 'menu-out'), true);
    assert.equal((await text(page, 'menu-out')).trim(), 'Выйти');
    await page.click('#menu-out');
    await host.until('logout');
    assert.equal(await hidden(page, 'menu'), true);
    assert.deepEqual(calls(host), [{name: 'logout', args: {}}]);
  });
});

test('the rows draw their marks', async () => {
  const mark = (page, id) => page.evaluate((i) => {
    const m = document.querySelector(`#${i} small`);
    return [m.textContent, m.className, m.getAttribute('aria-hidden'),
            document.getElementById(i).getAttribute('aria-disabled')];
  }, id);
  await withPage({view: next('menu_needed')}, async ({page, host}) => {
    assert.deepEqual(await mark(page, 'menu-tg'), ['●', 'need', 'true', 'false']);
    assert.deepEqual(await mark(page, 'menu-pass'), ['', '', null, 'false']);
    assert.equal(await page.evaluate(
        () => document.querySelector('#menu-tg .sub').textContent), 'Без него пароль не восстановить');
    await host.emit(next('menu_playing'));
    assert.deepEqual(await mark(page, 'menu-tg'), ['привязан', 'ok', null, 'true']);
    assert.deepEqual(await mark(page, 'menu-pass'), ['', '', null, 'true']);
  });
});

test('the link dialog walks through its steps', async () => {
  await withPage({view: next('link_ask')}, async ({page, host}) => {
    assert.equal(await active(page), 'a-pass');
    assert.equal(await page.getAttribute('#acct', 'data-kind'), 'link');
    assert.equal(await shown(page, 'acct-link'), true);
    assert.equal(await shown(page, 'acct-new'), false);
    assert.equal(await shown(page, 'acct-note'), true);
    assert.equal(await shown(page, 'acct-again'), false);
    assert.equal(await text(page, 'acct-kicker'), 'Аккаунт steve');
    assert.equal(await text(page, 'acct-go'), 'Открыть Telegram');
    assert.equal(await page.evaluate(
        () => document.querySelector('#acct-go .lbl').className), 'lbl with-icon');
    // Empty: only the field's error.
    await page.keyboard.press('Enter');
    assert.equal(await text(page, 'a-pass-err'), 'Введите пароль');
    assert.equal(await page.evaluate(
        () => document.getElementById('a-pass-box').classList.contains('is-bad')), true);
    assert.deepEqual(calls(host), []);
    // Typed: sent as typed, the field emptied, the error gone.
    await page.fill('#a-pass', ' пароль 1 ');
    await page.keyboard.press('Enter');
    await host.until('link_telegram');
    assert.deepEqual(calls(host), [{name: 'link_telegram', args: {password: ' пароль 1 '}}]);
    assert.equal(await page.inputValue('#a-pass'), '');
    assert.equal(await hidden(page, 'a-pass-err'), true);

    await page.fill('#a-pass', 'left behind');
    await host.emit(next('link_wait'));
    assert.equal(await page.inputValue('#a-pass'), '');
    assert.equal(await shown(page, 'acct-go'), false);
    assert.equal(await shown(page, 'acct-again'), true);
    assert.equal(await active(page), 'acct-again');
    assert.equal(await shown(page, 'acct-spin'), true);
    assert.equal(await shown(page, 'acct-done'), false);
    assert.equal(await text(page, 'acct-says-h'), 'Ждём подтверждения');
    assert.deepEqual(await page.evaluate(
        () => [...document.querySelectorAll('#acct-says-text b')].map((b) => b.textContent)),
        ['«Привязать»', '@orteg_bot']);
    await page.keyboard.press('Enter');
    await host.until((c) => c.name === 'account_act');
    assert.deepEqual(host.callsOf('account_act'), [{act: 'again'}]);

    await host.emit(next('link_done'));
    assert.equal(await text(page, 'acct-go'), 'Готово');
    assert.equal(await shown(page, 'acct-cancel'), false);
    assert.equal(await shown(page, 'acct-done'), true);
    assert.equal(await shown(page, 'acct-spin'), false);
    assert.equal(await active(page), 'acct-go');
    await page.keyboard.press('Enter');
    await host.until((c) => c.name === 'account_act' && c.args.act === 'close');
    assert.deepEqual(host.callsOf('account_act'), [{act: 'again'}, {act: 'close'}]);
  });
});

test('the password dialog checks its fields before sending', async () => {
  // [code, password, repetition, the errors shown]
  const cases = [
    ['', '', '', {'m-code-err': 'Введите код из бота', 'm-pass-err': 'Введите новый пароль'}],
    ['AB12', '', 'typed', {'m-pass-err': 'Введите новый пароль'}],
    ['  ', '', 'typed', {'m-code-err': 'Введите код из бота', 'm-pass-err': 'Введите новый пароль'}],
    ['AB12', 'secret-1', 'secret-2', {'m-pass2-err': 'Пароли не совпадают'}],
  ];
  await withPage({view: next('password_ask')}, async ({page, host}) => {
    assert.equal(await active(page), 'm-code');
    assert.equal(await shown(page, 'acct-link'), false);
    for (const [code, password, again, errors] of cases) {
      await page.fill('#m-code', code);
      await page.fill('#m-pass', password);
      await page.fill('#m-pass2', again);
      await page.click('#acct-go');
      const lines = await page.evaluate(() => Object.fromEntries(
          ['m-code-err', 'm-pass-err', 'm-pass2-err']
              .filter((i) => !document.getElementById(i).hidden)
              .map((i) => [i, document.getElementById(i).textContent])));
      assert.deepEqual(lines, errors, JSON.stringify([code, password, again]));
    }
    assert.deepEqual(calls(host), []);
    await page.fill('#m-code', '  ab12-cd34 ');
    await page.fill('#m-pass', ' новый пароль ');
    await page.fill('#m-pass2', ' новый пароль ');
    assert.equal(await shown(page, 'm-pass2-ok'), true);
    assert.equal(await shown(page, 'm-pass-warn'), true);
    await page.keyboard.press('Enter');
    await host.until('change_password');
    // The code as the field shows it: in capitals, in its groups.
    assert.deepEqual(calls(host),
                     [{name: 'change_password', args: {code: 'AB12-CD34', password: ' новый пароль '}}]);
    assert.equal(await page.inputValue('#m-code'), 'AB12-CD34');
    // The new passwords stay while the dialog asks, so that a refused code costs only the code.
    assert.equal(await page.inputValue('#m-pass'), ' новый пароль ');
    assert.equal(await page.inputValue('#m-pass2'), ' новый пароль ');
    assert.equal(await shown(page, 'm-pass2-ok'), true);
    assert.equal(await shown(page, 'm-pass-warn'), true);
    assert.equal(await shown(page, 'm-code-err'), false);
  });
});

// As on the sign-in forms, an error of the page's own check leaves as soon as its field is
// mended, with its mark on the box; the errors of fields still wrong stay, and none is added
// before the next press. (They stayed until the next press, under fields already filled.) A
// verdict of the front stays while the field is typed in.
// The dialog's error lines a player sees, by field, with their texts and whether the box is red.
const errors = (page) => page.evaluate(() => Object.fromEntries(
    ['a-pass', 'm-code', 'm-pass', 'm-pass2']
        .filter((i) => document.getElementById(`${i}-err`)
            .checkVisibility({visibilityProperty: true}))
        .map((i) => [i, [document.getElementById(`${i}-err`).textContent,
                         document.getElementById(`${i}-box`).classList.contains('is-bad')]])));

test('an error of the dialog leaves once its field is mended, and only then', async () => {
  await withPage({view: next('password_ask')}, async ({page, host}) => {
    await page.click('#acct-go');
    const left = {'m-code': ['Введите код из бота', true], 'm-pass': ['Введите новый пароль', true]};
    assert.deepEqual(await errors(page), left);
    // The repetition alone mends nothing, and the mismatch waits for a press.
    await page.fill('#m-pass2', 'long enough');
    assert.deepEqual(await errors(page), left);
    await page.fill('#m-code', 'k7q2');
    delete left['m-code'];
    assert.deepEqual(await errors(page), left);
    await page.fill('#m-pass', 'long enough!');
    assert.deepEqual(await errors(page), {});
    // A mismatch found by a press leaves once the two agree.
    await page.click('#acct-go');
    assert.deepEqual(await errors(page), {'m-pass2': ['Пароли не совпадают', true]});
    await page.fill('#m-pass2', 'long enough!');
    assert.deepEqual(await errors(page), {});
    assert.deepEqual(calls(host), []);
  });
  await withPage({view: next('link_ask')}, async ({page}) => {
    await page.click('#acct-go');
    assert.deepEqual(await errors(page), {'a-pass': ['Введите пароль', true]});
    await page.fill('#a-pass', 'typed');
    assert.deepEqual(await errors(page), {});
  });
});

// A verdict of the front leaves as its field is edited, as the page's own errors do: the page
// cannot judge it again, and a red "Неверный пароль" under a password typed anew misleads. A
// field not edited keeps its verdict, and a locked dialog keeps the one that tells the wait.
// Nothing moves as a verdict leaves. ("Неверный пароль" stayed until the next press.)
test('a verdict of the front leaves as its field is edited, unless the dialog is locked',
     async () => {
  const wrong = ['Неверный пароль', true];
  const cases = [
    {name: 'wrong password', view: 'link_ask',
     change: (v) => { v.dialog.errors = [{field: 'password', text: 'Неверный пароль'}]; },
     steps: [[{}, {'a-pass': wrong}], [{'a-pass': 'typed'}, {}]]},
    {name: 'refused code', view: 'password_refused', steps: [
      [{'m-pass2': 'long enough!'}, {'m-code': ['Код не подошёл', true],
                                     'm-pass': ['Слишком простой пароль', true]}],
      [{'m-code': 'AB12-CD34'}, {'m-pass': ['Слишком простой пароль', true]}],
      [{'m-pass': 'long enough!'}, {}]]},
    {name: 'locked', view: 'link_refused', steps: [[{'a-pass': 'typed'}, {'a-pass': wrong}]]},
  ];
  const places = (page) => page.evaluate(() => ['acct-go', 'acct-cancel', 'a-pass', 'm-code',
                                                'm-pass', 'm-pass2'].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return [id, Math.round(r.top), Math.round(r.left)];
  }));
  for (const c of cases) {
    await withPage({view: next(c.view, c.change)}, async ({page, host}) => {
      const before = await places(page);
      for (const [fill, left] of c.steps) {
        for (const [id, typed] of Object.entries(fill)) await page.fill(`#${id}`, typed);
        assert.deepEqual(await errors(page), left, `${c.name}: ${JSON.stringify(fill)}`);
        assert.deepEqual(await places(page), before, `${c.name}: ${JSON.stringify(fill)} moved`);
      }
      assert.deepEqual(calls(host), []);
    });
  }
});

// The dialog stands in the middle of the window as a step begins, and the errors of a press or
// of the front's verdict grow it below its fields: the fields stay where the pointer left them.
// (Centred at every size, it grew both ways: the code field rose 37 px at an empty press.)
test('errors grow the dialog below its fields, which stay in place', async () => {
  const wrong = (v) => { v.dialog.errors = [{field: 'password', text: 'Неверный пароль'}]; };
  const cases = [
    {name: 'password-empty', view: 'password_ask', first: 'm-code', fill: {}},
    {name: 'password-mismatch', view: 'password_ask', first: 'm-code',
     fill: {'m-code': 'AB12-CD34', 'm-pass': 'long enough', 'm-pass2': 'long enougj'}},
    {name: 'link-empty', view: 'link_ask', first: 'a-pass', fill: {}},
    {name: 'link-wrong', view: 'link_ask', first: 'a-pass', fill: {'a-pass': 'typed'},
     then: () => [next('link_ask', (v) => { v.dialog.busy = true; }), next('link_ask', wrong)]},
  ];
  const where = (page, first) => page.evaluate((f) => {
    const r = (id) => document.getElementById(id).getBoundingClientRect();
    return {first: r(f).top, top: r('acct').top, bottom: r('acct').bottom,
            middle: (r('acct').top + r('acct').bottom) / 2};
  }, first);
  for (const zoom of [1, 0.75]) {
    for (const c of cases) {
      await withPage({view: next(c.view)}, async ({page, host}) => {
        await page.evaluate((z) => {
          const sheet = new CSSStyleSheet();
          sheet.replaceSync(`html { zoom: ${z}; }`);
          document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
        }, zoom);
        // A view that begins the step places the dialog at the page's zoom.
        await host.emit(next('idle_news'));
        await host.emit(next(c.view));
        const rest = await where(page, c.first);
        const name = `${c.name} at ${zoom}`;
        assert.ok(Math.abs(rest.middle - 400 * zoom) <= 1, `${name}: not in the middle: ${rest.middle}`);
        for (const [id, typed] of Object.entries(c.fill)) await page.fill(`#${id}`, typed);
        await page.click('#acct-go');
        for (const view of c.then ? c.then() : []) await host.emit(view);
        const grown = await where(page, c.first);
        assert.ok(grown.bottom > rest.bottom + 10, `${name}: nothing grew`);
        assert.equal(grown.first, rest.first, `${name}: the first field moved`);
        assert.equal(grown.top, rest.top, `${name}: the dialog moved`);
        assert.ok(grown.bottom <= 800 * zoom, `${name}: past the window's foot`);
        if (zoom === 1) await screenshot(page, `nick-grown-${c.name}`);
      });
    }
  }
});

test('busy and locked send nothing; the front\'s errors land at their fields', async () => {
  await withPage({view: next('password_busy')}, async ({page, host}) => {
    assert.equal(await text(page, 'acct-go'), 'Меняю пароль…');
    assert.equal(await page.evaluate(() => {
      const go = document.getElementById('acct-go');
      const spin = go.querySelector('.spin');
      return [go.className, go.getAttribute('aria-disabled'), spin.className,
              spin.getAttribute('aria-hidden')].join('|');
    }), 'btn btn-primary is-busy|true|spin dark|true');
    assert.equal(await page.evaluate(() => ['m-code', 'm-pass', 'm-pass2']
        .every((i) => document.getElementById(i).readOnly)), true);
    await page.keyboard.press('Enter');
    await page.click('#acct-go', {force: true});
    await settle(page);
    assert.deepEqual(calls(host), []);
    await host.emit(next('password_refused'));
    assert.equal(await text(page, 'm-code-err'), 'Код не подошёл');
    assert.equal(await text(page, 'm-pass-err'), 'Слишком простой пароль');
    assert.equal(await page.evaluate(() => document.getElementById('m-code').readOnly), false);
    assert.equal(await page.evaluate(
        () => document.getElementById('acct-banner').className), 'banner bad');
  });
  await withPage({view: next('link_refused')}, async ({page, host}) => {
    assert.equal(await text(page, 'a-pass-err'), 'Неверный пароль');
    // The code's error belongs to the other dialog: ignored.
    assert.equal(await hidden(page, 'm-code-err'), true);
    assert.equal(await page.evaluate(() => {
      const go = document.getElementById('acct-go');
      return [go.className, go.getAttribute('aria-disabled')].join('|');
    }), 'btn btn-primary is-locked|true');
    await page.fill('#a-pass', 'typed');
    await page.keyboard.press('Enter');
    await settle(page);
    assert.deepEqual(calls(host), []);
    assert.equal(await page.inputValue('#a-pass'), 'typed');
  });
  await withPage({view: next('link_busy')}, async ({page}) => {
    assert.equal(await text(page, 'acct-go'), 'Получаю ссылку…');
  });
});

test('the same dialog again keeps the focus; closing returns it to the nick', async () => {
  await withPage({view: next('password_ask')}, async ({page, host}) => {
    await page.focus('#m-pass2');
    await host.emit(next('password_ask'));
    assert.equal(await active(page), 'm-pass2');
    // A new kind moves it.
    await host.emit(next('link_ask'));
    assert.equal(await active(page), 'a-pass');
    await page.fill('#a-pass', 'half typed');
    await host.emit(next('menu_linked'));
    assert.equal(await hidden(page, 'acct'), true);
    assert.equal(await hidden(page, 'acct-dim'), true);
    assert.equal(await active(page), 'nick');
    assert.equal(await page.inputValue('#a-pass'), '');
  });
});

test('keyboard alone: menu, dialog, Tab wraps inside, Escape closes', async () => {
  await withPage({view: next('menu_linked')}, async ({page, host}) => {
    await page.focus('#nick');
    await page.keyboard.press('Enter');
    assert.equal(await active(page), 'menu-tg');
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, 'menu'), true);
    assert.equal(await active(page), 'nick');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'menu-pass');
    await page.keyboard.press('Enter');
    await host.until('account_act');
    assert.deepEqual(host.callsOf('account_act'), [{act: 'password'}]);

    await host.emit(next('password_ask'));
    assert.equal(await active(page), 'm-code');
    const order = [];
    for (let i = 0; i < 9; ++i) {
      await page.keyboard.press('Tab');
      order.push(await active(page));
    }
    const ring = ['m-pass', '', 'm-pass2', 'acct-go', 'acct-cancel', 'acct-close', 'acct-bot',
                  'm-code', 'm-pass'];
    // The eye button has no id: it shows as ''.
    assert.deepEqual(order, ring);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'm-code');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'acct-bot');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'acct-close');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await active(page), 'acct-cancel');

    await page.focus('#m-code');
    await page.keyboard.type('ab12');
    await page.keyboard.press('Tab');
    await page.keyboard.type('пароль-1');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.type('пароль-1');
    await page.keyboard.press('Enter');
    await host.until('change_password');
    // The code goes out in the capitals the field shows.
    assert.deepEqual(host.callsOf('change_password'), [{code: 'AB12', password: 'пароль-1'}]);

    await page.keyboard.press('Escape');
    await host.until((c) => c.name === 'account_act' && c.args.act === 'close');
    // The dialog's Escape is taken before the menu's or any page-wide handler.
    assert.equal(await hidden(page, 'acct'), false);
  });
});

test('the eye shows and hides the password', async () => {
  await withPage({view: next('link_ask')}, async ({page}) => {
    const eye = '#a-pass-box .eye';
    await page.click(eye);
    assert.equal(await page.getAttribute('#a-pass', 'type'), 'text');
    assert.equal(await page.getAttribute(eye, 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute(eye, 'aria-label'), 'Скрыть пароль');
    await page.click(eye);
    assert.equal(await page.getAttribute('#a-pass', 'type'), 'password');
    assert.equal(await page.getAttribute(eye, 'aria-label'), 'Показать пароль');
  });
});
