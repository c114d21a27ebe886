// The update card: its three looks, the rich-text steps, the download bar, the buttons' acts
// and the focus.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, spills, withPage} from './harness.mjs';

let seq = 1000;
function next(name, change = () => {}) {
  const view = fixture(name);
  view.seq = ++seq;
  change(view);
  return view;
}

const active = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const visible = (page, id) => page.evaluate((i) => document.getElementById(i).checkVisibility(), id);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

test('each look shows its own parts', async () => {
  const cases = [
    {name: 'update_move', look: 'move', drag: true, versions: false, bar: false, code: false},
    {name: 'update_card', look: 'mandatory', drag: false, versions: true, bar: true, code: false},
    {name: 'update_failed', look: 'failed', drag: false, versions: false, bar: false, code: true},
  ];
  await withPage({view: next('idle_news')}, async (session) => {
    const {host, page} = session;
    assert.equal(await visible(page, 'update'), false);
    for (const c of cases) {
      const view = next(c.name);
      await host.emit(view);
      const u = view.update;
      assert.equal(await page.getAttribute('#update', 'data-look'), c.look);
      assert.equal(await text(page, 'up-k'), u.kicker);
      assert.equal(await text(page, 'up-h'), u.title);
      assert.equal(await text(page, 'up-lead'), u.lead);
      assert.equal(await visible(page, 'up-drag'), c.drag, c.name);
      assert.equal(await visible(page, 'up-versions'), c.versions, c.name);
      assert.equal(await visible(page, 'up-bar'), c.bar, c.name);
      assert.equal(await visible(page, 'up-code'), c.code, c.name);
      assert.equal(await visible(page, 'up-what'), u.what.length > 0, c.name);
      assert.equal(await visible(page, 'up-steps'), u.steps.length > 0, c.name);
      if (c.drag) assert.equal(await text(page, 'up-source'), u.source);
      if (c.code) assert.equal(await text(page, 'up-code-b'), u.code);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#up-what > li')]
          .map((li) => li.textContent)), u.what);
      const steps = await page.evaluate(() => [...document.querySelectorAll('#up-steps > li')]
          .map((li) => [li.textContent, [...li.querySelectorAll('b')].map((b) => b.textContent)]));
      assert.deepEqual(steps, u.steps.map((s) => [s.map((p) => p.text).join(''),
          s.filter((p) => p.strong).map((p) => p.text)]));
      assert.equal(await page.getAttribute('#up-first', 'data-act'), u.first.act);
      assert.equal(await text(page, 'up-first-label'), u.first.label);
      assert.equal(await page.getAttribute('#up-second', 'data-act'), u.second.act);
      assert.equal(await text(page, 'up-second'), u.second.label);
      await checkPage(session, `update-${c.look}`);
    }
  });
});

test('a mandatory card without `to` shows only the current version', async () => {
  await withPage({view: next('update_card', (v) => { v.update.to = null; })}, async ({page}) => {
    assert.equal(await text(page, 'up-from'), '0.3.2');
    assert.equal(await visible(page, 'up-to'), false);
    assert.equal(await text(page, 'up-to'), '');
  });
});

test('a card with no choice hides the whole row, the code included', async () => {
  await withPage({view: next('update_no_choice')}, async ({page}) => {
    assert.equal(await visible(page, 'up-acts'), false);
    assert.equal(await visible(page, 'up-code'), false);
  });
});

test('a bar at 37 reads "37 %" on both rows and fills 37 % of its width', async () => {
  await withPage({view: next('update_bar')}, async (session) => {
    const {page} = session;
    const bar = await page.evaluate(() => {
      const load = document.getElementById('up-load');
      const fill = load.querySelector(':scope > .fill');
      return {
        shape: [...load.children].map((c) => c.className +
            (c.getAttribute('aria-hidden') === 'true' ? '!' : '')),
        nums: [...load.querySelectorAll('.row > .num')].map((n) => n.textContent),
        labels: [...load.querySelectorAll('.row > span:first-child')].map((n) => n.textContent),
        share: fill.getBoundingClientRect().width / load.getBoundingClientRect().width,
        now: load.getAttribute('aria-valuenow'),
        text: load.getAttribute('aria-valuetext'),
        min: load.getAttribute('aria-valuemin'),
        max: load.getAttribute('aria-valuemax'),
        role: load.getAttribute('role'),
      };
    });
    assert.deepEqual(bar.shape, ['fill', 'row', 'ink!']);
    assert.deepEqual(bar.nums, ['37 %', '37 %']);
    assert.deepEqual(bar.labels, ['Скачиваю', 'Скачиваю']);
    assert.ok(Math.abs(bar.share - 0.37) < 0.01, String(bar.share));
    assert.deepEqual([bar.role, bar.min, bar.max, bar.now, bar.text],
                     ['progressbar', '0', '100', '37', 'Скачиваю, 37 %']);
    assert.equal(await text(page, 'up-left'), '15 из 40 МБ');
    assert.equal(await text(page, 'up-right'), '2 МБ/с');
    await checkPage(session, 'update-bar');
  });
});

test('the buttons send update_act with their acts; Tab goes from the card to them', async () => {
  await withPage({view: next('update_failed')}, async ({host, page}) => {
    assert.equal(await active(page), 'update');
    assert.equal(await page.getAttribute('#update', 'tabindex'), '-1');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'up-first');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.equal(await active(page), 'up-second');
    await page.keyboard.press(' ');
    await host.until(() => host.callsOf('update_act').length === 2);
    assert.deepEqual(host.callsOf('update_act'), [{act: 'retry'}, {act: 'site'}]);
  });
});

test('a new look takes the focus, the same look does not', async () => {
  await withPage({view: next('update_card')}, async ({host, page}) => {
    assert.equal(await active(page), 'update');
    await page.focus('#up-second');
    await host.emit(next('update_bar'));
    assert.equal(await active(page), 'up-second');
    await host.emit(next('update_failed'));
    assert.equal(await active(page), 'update');
    // Gone and back: the card is shown again and takes the focus.
    await page.focus('#up-first');
    await host.emit(next('idle_news'));
    assert.equal(await visible(page, 'update'), false);
    await host.emit(next('update_failed'));
    assert.equal(await visible(page, 'update'), true);
    assert.equal(await active(page), 'update');
  });
});

test('an unchanged card is not rebuilt', async () => {
  await withPage({view: next('update_bar')}, async ({host, page}) => {
    await page.evaluate(() => { document.querySelector('#up-load .fill').dataset.k = '1'; });
    await host.emit(next('update_bar'));
    assert.equal(await page.evaluate(() => document.querySelector('#up-load .fill').dataset.k), '1');
    await host.emit(next('update_bar', (v) => { v.update.bar.percent = 38; }));
    assert.equal(await page.evaluate(() => document.querySelector('#up-load .fill').dataset.k),
                 undefined);
  });
});

test('long steps, leads and release notes stay in the card', async () => {
  for (const name of ['update_move-long', 'update_card-long', 'update_failed-long']) {
    await withPage({view: next(name, (v) => {
      const long = 'Очень длинное пояснение к обновлению лаунчера, которое никак не кончается ';
      v.update.lead = long.repeat(4);
      v.update.title = 'Нужен новый лаунчер для Северо-Восточного предела';
      v.update.steps = [[{text: long.repeat(2), strong: false}, {text: 'ВАЖНО', strong: true}]];
    })}, async ({page}) => {
      assert.deepEqual(await spills(page), [], name);
    });
  }
});
