// The settings and trust sheets: opening and closing with the focus given back, the groups,
// the memory slider (scale, snapping, one command per gesture), the presets, the folder, files,
// checks and report parts, the licence list, and the look of each group.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, withPage} from './harness.mjs';

let seq = 5000;
function next(name, change = () => {}) {
  const view = fixture(name);
  view.seq = ++seq;
  change(view);
  return view;
}

const memory = (min, max, rec, value, step) => (view) => {
  view.settings.memory = {min_mb: min, max_mb: max, recommended_mb: rec, value_mb: value,
                          step_mb: step};
};

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const attr = (page, id, name) =>
  page.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]);
const active = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
// Lets the page's calls reach the host, for the tests that show nothing was sent.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
const ticks = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#memory-ticks > span')].map((t) => t.textContent));

// The licence list the tests serve in place of the generated one.
const LICENSES = {
  short: [{name: 'libcurl', license: 'curl'}, {name: 'WebKitGTK', license: 'LGPL-2.1'}],
  all: [{name: 'libcurl', version: '7.88.1', license: 'curl'},
        {name: 'WebKitGTK', license: 'LGPL-2.1'}],
};

// Answers licenses.json from the test: `answers` is consumed in order, the last one repeats.
async function serveLicenses(page, answers) {
  const asked = [];
  await page.route('**/licenses.json', (route) => {
    const answer = answers[Math.min(asked.length, answers.length - 1)];
    asked.push(answer.status);
    return route.fulfill(answer);
  });
  return asked;
}
const GOOD = {status: 200, contentType: 'application/json', body: JSON.stringify(LICENSES)};

async function openSettings(page, group = null) {
  await page.click('#gear');
  if (group) await page.click(`#settings [data-g="${group}"]`);
}

test('gigabytes and the scale of the memory', async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await openSettings(page);
    for (const [mb, shown] of [[1024, '1'], [1536, '1,5'], [3000, '2,9'], [8192, '8']]) {
      await host.emit(next('settings', memory(1024, 12288, 4096, mb, 512)));
      assert.equal(await text(page, 'memory-big'), shown, `${mb}`);
    }
    await host.emit(next('settings', memory(2048, 8192, 4096, 4096, 1024)));
    assert.deepEqual(await ticks(page),
                     ['2 ГБ', '3', '4рекомендуем', '5', '6', '7', '8 ГБ']);
    assert.equal(await page.evaluate(() => document.querySelector('#memory-ticks .is-rec b')
        .textContent), '4');
    assert.equal(await attr(page, 'memory', 'aria-valuemin'), '2');
    assert.equal(await attr(page, 'memory', 'aria-valuemax'), '8');
    assert.equal(await attr(page, 'memory', 'aria-valuenow'), '4');
    assert.equal(await attr(page, 'memory', 'aria-valuetext'), '4 ГБ, рекомендуем');

    await host.emit(next('settings', memory(2048, 16384, 4096, 6144, 1024)));
    assert.deepEqual(await ticks(page),
                     ['2 ГБ', '4рекомендуем', '6', '8', '10', '12', '14', '16 ГБ']);
    assert.equal(await attr(page, 'memory', 'aria-valuetext'), '6 ГБ');

    await host.emit(next('settings', memory(1024, 12288, 4096, 4096, 512)));
    const marks = await page.evaluate(() =>
      [...document.querySelectorAll('#memory-ticks > span')].map((t) => t.style.left));
    assert.equal(marks.length, 8);
    assert.deepEqual(await ticks(page),
                     ['1 ГБ', '3', '4рекомендуем', '5', '7', '9', '11', '12 ГБ']);

    await host.emit(next('settings_memory_wait'));
    assert.equal(await hidden(page, 'memory-row'), true);
    assert.equal(await hidden(page, 'memory-wait'), false);
    await page.evaluate(() => document.getElementById('memory').focus());
    await page.keyboard.press('End');
    assert.deepEqual(host.callsOf('set_memory'), []);
  });
});

test('a drag sends one snapped set_memory at its end, and nothing at the chosen value', async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await openSettings(page);
    await host.emit(next('settings', memory(2048, 8192, 4096, 4096, 1024)));
    const box = await page.locator('#memory').boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + 1, y);
    await page.mouse.down();
    for (let i = 1; i <= 10; ++i) await page.mouse.move(box.x + (box.width * i) / 10, y);
    // A view during the drag keeps the thumb where the pointer is.
    await host.emit(next('settings', memory(2048, 8192, 4096, 4096, 1024)));
    assert.equal(await text(page, 'memory-big'), '8');
    await page.mouse.move(box.x + box.width * 0.62, y);
    assert.deepEqual(host.callsOf('set_memory'), []);
    await page.mouse.up();
    await host.until('set_memory');
    assert.deepEqual(host.callsOf('set_memory'), [{mb: 6144}]);  // 0.62 of 6144 snaps to 4 steps

    // Pressed and released on the value already chosen: nothing.
    await host.emit(next('settings', memory(2048, 8192, 4096, 6144, 1024)));
    await page.mouse.move(box.x + box.width * (4 / 6), y);
    await page.mouse.down();
    await page.mouse.up();
    await settle(page);
    assert.equal(host.callsOf('set_memory').length, 1);
    assert.equal(await text(page, 'memory-big'), '6');
  });
});

// Keys from a value: what each sends (null: nothing, the value is already that).
const KEYS = [
  // A range of whole steps: 2048..8192 by 1024.
  [[2048, 8192, 1024, 4096], 'ArrowLeft', 3072], [[2048, 8192, 1024, 4096], 'ArrowDown', 3072],
  [[2048, 8192, 1024, 4096], 'ArrowRight', 5120], [[2048, 8192, 1024, 4096], 'ArrowUp', 5120],
  [[2048, 8192, 1024, 4096], 'PageDown', 2048], [[2048, 8192, 1024, 4096], 'PageUp', 6144],
  [[2048, 8192, 1024, 7168], 'PageUp', 8192], [[2048, 8192, 1024, 4096], 'Home', 2048],
  [[2048, 8192, 1024, 4096], 'End', 8192], [[2048, 8192, 1024, 8192], 'End', null],
  [[2048, 8192, 1024, 2048], 'ArrowLeft', null],
  // Not a whole number of steps: 1536..8192 by 512 is, 1536..8000 by 512 is not.
  // Snapping comes first and the limits after it, so the last step may end at max itself.
  [[1536, 8000, 512, 4096], 'End', 8000], [[1536, 8000, 512, 7680], 'PageUp', 8000],
  [[1536, 8000, 512, 7680], 'ArrowRight', 8000], [[1536, 8000, 512, 8000], 'End', null],
  [[1536, 8000, 512, 7900], 'ArrowLeft', 7168], [[1536, 8000, 512, 4096], 'Home', 1536],
];

test('keys on the slider follow the snapping and then the limits', async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await openSettings(page);
    for (const [[min, max, step, value], key, sends] of KEYS) {
      await host.emit(next('settings', memory(min, max, 4096, value, step)));
      await page.evaluate(() => document.getElementById('memory').focus());
      const before = host.callsOf('set_memory').length;
      await page.keyboard.press(key);
      await settle(page);
      const sent = host.callsOf('set_memory').slice(before);
      assert.deepEqual(sent, sends === null ? [] : [{mb: sends}], `${key} from ${value}`);
    }
    // Other keys are left alone.
    const before = host.calls.length;
    await page.keyboard.press('KeyA');
    await settle(page);
    assert.equal(host.calls.length, before);
  });
});

test('presets form a radio group that sends on every press and arrow step', async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await openSettings(page);
    const checked = () => page.evaluate(() => [...document.querySelectorAll('[data-preset]')]
        .map((b) => `${b.dataset.preset}:${b.getAttribute('aria-checked')}:${b.tabIndex}`));
    assert.deepEqual(await checked(), ['low:false:-1', 'medium:true:0', 'high:false:-1']);
    await page.click('[data-preset="medium"]');
    assert.deepEqual(host.callsOf('set_preset'), [{preset: 'medium'}]);
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.preset), 'high');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.preset), 'low');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(host.callsOf('set_preset').map((a) => a.preset),
                     ['medium', 'high', 'low', 'high', 'medium']);
  });
});

test('the folder, files, checks and report buttons send only when not marked disabled',
     async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await openSettings(page, 'files');
    assert.equal(await text(page, 'root-head'), '/home/player/.local/share/');
    assert.equal(await attr(page, 'root-path', 'title'), '/home/player/.local/share/orteg/game');
    await page.click('#root-change');
    await page.click('#old-remove');
    await page.click('#old-keep');
    await page.click('#files-verify');
    await page.click('#open-log');
    await page.click('[data-g="check"]');
    await page.click('#checks-again');
    await page.click('#report');
    await host.until('save_report');
    assert.deepEqual(host.calls.filter((c) => !c.name.startsWith('shell:') &&
                                         !['view', 'shown'].includes(c.name))
                         .map((c) => [c.name, c.args]),
                     [['choose_root', {}], ['old_root', {remove: true}],
                      ['old_root', {remove: false}], ['verify', {}],
                      ['open_place', {place: 'log'}], ['diagnose', {}], ['save_report', {}]]);

    // Busy: spinners, busy labels, marked disabled, nothing sent; the refusal shows.
    await host.emit(next('settings_busy'));
    const count = host.calls.length;
    const label = (id) => page.evaluate((i) => {
      const b = document.getElementById(i);
      return [b.querySelector('.spin') !== null, b.textContent, b.getAttribute('aria-disabled')];
    }, id);
    assert.deepEqual(await label('checks-again'), [true, 'Проверяю…', 'true']);
    assert.deepEqual(await label('report'), [true, 'Собираю отчёт…', 'true']);
    await page.click('#checks-again', {force: true});
    await page.click('#report', {force: true});
    await page.click('[data-g="files"]');
    assert.deepEqual(await label('files-verify'), [true, 'Проверяю…', 'true']);
    assert.deepEqual(await label('old-remove'), [true, 'Удаляю…', 'true']);
    assert.equal(await attr(page, 'old-keep', 'aria-disabled'), 'true');
    assert.equal(await attr(page, 'root-change', 'aria-disabled'), 'true');
    for (const id of ['root-change', 'old-remove', 'old-keep', 'files-verify']) {
      await page.click(`#${id}`, {force: true});
    }
    await settle(page);
    assert.equal(host.calls.length, count);
    assert.equal(await hidden(page, 'root-refused'), false);
    assert.match(await text(page, 'root-refused'), /кириллица/);
  });
});

test('check rows, the dots and the report line', async () => {
  await withPage({view: next('settings_busy')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    const rows = () => page.evaluate(() => [...document.querySelectorAll('#checks > li')].map(
        (li) => [li.className, li.firstElementChild.getAttribute('class'),
                 li.querySelector('.r').textContent]));
    const running = await rows();
    assert.equal(running.length, 9);
    assert.deepEqual(running[4], ['', 'spin', 'Проверяю']);
    assert.deepEqual(running[6], ['', 'st skip', 'Пропущено']);
    assert.equal(await hidden(page, 'gear-dot'), true);

    await host.emit(next('settings_busy', (v) => { v.settings.checks.running = false; }));
    assert.deepEqual((await rows())[4], ['', 'st wait', 'Проверяю']);

    // A remark: the dots follow `bad` while the sheet is closed.
    await host.emit(next('settings_checks_failed'));
    const failed = await rows();
    assert.deepEqual(failed[0], ['', 'st ok', 'свободно 40 ГБ']);
    assert.deepEqual(failed[4], ['is-warn', 'st warn', 'нет ответа']);
    assert.equal(await hidden(page, 'gear-dot'), false);
    assert.equal(await hidden(page, 'check-dot'), false);
    await openSettings(page, 'check');
    assert.equal(await hidden(page, 'gear-dot'), true);
    assert.equal(await hidden(page, 'check-dot'), false);
    assert.equal(await text(page, 'report-saved'), 'Не удалось сохранить отчёт: нет места.');
    assert.equal(await attr(page, 'report-saved', 'class'), 'saved is-bad');

    await host.emit(next('settings_report_saved'));
    assert.equal(await attr(page, 'report-saved', 'class'), 'saved');
    assert.equal(await text(page, 'report-saved'),
                 'Сохранён: /home/игрок/Документы/Отчёт для поддержки.zip Показать');
    await page.click('#report-saved button');
    await host.until('open_place');
    assert.deepEqual(host.callsOf('open_place'), [{place: 'report'}]);
    await page.click('#settings-close');
    assert.equal(await hidden(page, 'gear-dot'), false);  // the remark shows again on closing

    await host.emit(next('settings_busy', (v) => { v.settings.report.busy = false; }));
    assert.equal(await hidden(page, 'report-saved'), true);
  });
});

test('licences: a failure is asked again at the next opening, a success never', async () => {
  await withPage({view: next('settings')}, async ({page}) => {
    const asked = await serveLicenses(page, [
      {status: 500, body: 'no'},
      {status: 200, contentType: 'text/html', body: '<!doctype html><title>Ортег</title>'},
      GOOD]);
    for (const expect of [1, 2, 3, 3]) {
      await openSettings(page, 'about');
      await page.waitForFunction(() => true);
      while (asked.length < expect) await settle(page);
      await settle(page);
      await page.click('#settings-close');
    }
    assert.deepEqual(asked, [500, 200, 200]);
    await openSettings(page, 'about');
    const items = (id) => page.evaluate((i) =>
      [...document.getElementById(i).children].map((li) => li.textContent), id);
    assert.deepEqual(await items('lic-short'), ['libcurlcurl', 'WebKitGTKLGPL-2.1']);
    assert.deepEqual(await items('lic-list'), ['libcurl 7.88.1curl', 'WebKitGTKLGPL-2.1']);
    assert.equal(await hidden(page, 'lic-full'), true);
    await page.click('#lic-all');
    assert.equal(await hidden(page, 'lic-full'), false);
    assert.equal(await hidden(page, 'lic-short'), true);
    assert.equal(await text(page, 'lic-all'), 'Кратко');
    assert.equal(await attr(page, 'lic-all', 'aria-expanded'), 'true');
    await page.click('#lic-all');
    assert.equal(await text(page, 'lic-all'), 'Полный список');
    assert.equal(await hidden(page, 'lic-short'), false);
  });
});

test('sheets: openers, the focus given back, and views that close the settings', async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await page.focus('#gear');
    await page.keyboard.press('Enter');
    assert.equal(await active(page), 'settings-close');
    assert.equal(await attr(page, 'gear', 'aria-expanded'), 'true');
    assert.equal(await attr(page, 'gear', 'class'), 'icon-btn gear is-on');
    assert.equal(await hidden(page, 'dim'), false);
    assert.equal(await text(page, 'grp-h'), 'Игра');
    assert.match(await text(page, 'settings-for'), /^Настройки — для мира «.+»\. Аккаунт и выход — в меню ника\.$/);

    // Keyboard alone: walk the groups, open the trust sheet from the last, close it.
    for (const [g, title] of [['files', 'Файлы'], ['check', 'Компьютер'], ['about', 'О лаунчере']]) {
      await page.focus(`[data-g="${g}"]`);
      await page.keyboard.press('Enter');
      assert.equal(await text(page, 'grp-h'), title);
      assert.equal(await attr(page, `settings`, 'aria-labelledby'), 'grp-h');
    }
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('[data-g]')]
        .map((b) => b.getAttribute('aria-current')).join()), ',,,page');
    await page.focus('#about-trust');
    await page.keyboard.press('Enter');
    assert.equal(await hidden(page, 'settings'), true);
    assert.equal(await hidden(page, 'trust'), false);
    assert.equal(await active(page), 'trust-close');
    assert.equal(await attr(page, 'gear', 'aria-expanded'), 'false');
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, 'trust'), true);
    assert.equal(await active(page), 'gear');
    assert.equal(await hidden(page, 'dim'), true);

    // The group survives closing and reopening.
    await page.keyboard.press('Enter');
    assert.equal(await text(page, 'grp-h'), 'О лаунчере');

    // A view without settings closes them; the trust sheet stays on any view.
    await host.emit(next('settings', (v) => { v.settings = null; }));
    assert.equal(await hidden(page, 'settings'), true);
    assert.equal(await page.evaluate(() => document.getElementById('win')
        .classList.contains('has-sheet')), false);
    await page.click('#gear');
    assert.equal(await hidden(page, 'settings'), true);  // nothing to show
    await page.click('#c-trust');
    assert.equal(await hidden(page, 'trust'), false);
    await host.emit(next('signed_out', (v) => { v.seq = ++seq; }));
    assert.equal(await hidden(page, 'trust'), false);
    await page.click('#c-trust');
    assert.equal(await hidden(page, 'trust'), true);
    assert.equal(await active(page), 'c-trust');

    // The login screen closes the settings.
    await host.emit(next('settings'));
    await page.click('#gear');
    assert.equal(await hidden(page, 'settings'), false);
    await host.emit(next('settings', (v) => { v.screen = 'login'; }));
    assert.equal(await hidden(page, 'settings'), true);
    assert.deepEqual(host.refusals, []);
  });
});

test('Escape leaves a sheet open under the confirmation', async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await page.click('#c-trust');
    await host.emit(next('settings', (v) => {
      v.confirm = {title: 'Выйти?', text: 'Загрузка прервётся', yes: 'Выйти'};
    }));
    await page.keyboard.press('Escape');
    assert.deepEqual(host.callsOf('confirm'), [{yes: false}]);
    assert.equal(await hidden(page, 'trust'), false);
    await host.emit(next('settings'));
    await page.focus('#trust-ok');
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, 'trust'), true);
  });
});

// The look of each group and of the trust sheet, in the states that draw differently.
const SHOTS = [
  ['settings', 'game'], ['settings_memory_wait', 'game'], ['settings_memory_min', 'game'],
  ['settings_memory_max', 'game'], ['settings', 'files'], ['settings_busy', 'files'],
  ['settings_busy', 'check'], ['settings_checks_failed', 'check'],
  ['settings_report_saved', 'check'], ['settings', 'about'],
];

// Long paths and check texts, in the groups where they show.
const LONG = [['settings', 'files'], ['settings_checks_failed', 'check'],
              ['settings_report_saved', 'check']];

for (const variant of ['', '-long']) {
  test(`the look of the groups and the trust sheet${variant}`, async () => {
    for (const [name, group] of variant ? LONG : SHOTS) {
      await withPage({view: next(name + variant)}, async (session) => {
        await serveLicenses(session.page, [GOOD]);
        await openSettings(session.page, group);
        if (group === 'about') await session.page.click('#lic-all');
        await checkPage(session, `settings-${name}${variant}-${group}`);
      });
    }
    await withPage({view: next('settings' + variant)}, async (session) => {
      await session.page.click('#c-trust');
      await checkPage(session, `trust${variant}`);
    });
  });
}
