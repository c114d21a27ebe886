// The settings' memory and graphics: gigabytes and the scale, the slider's drag and keys (one
// command per gesture, snapping, then the limits) and the presets as a radio group.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {withPage} from './harness.mjs';
import {attr, GOOD, hidden, memory, next, openSettings, serveLicenses, settle, text, ticks}
  from './settings.mjs';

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
      // A value that is due is awaited; the pause after it lets a second, wrong one show.
      if (sends !== null) await host.untilCount('set_memory', before + 1);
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
    await host.until('set_preset');
    assert.deepEqual(host.callsOf('set_preset'), [{preset: 'medium'}]);
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.preset), 'high');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.preset), 'low');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowLeft');
    await host.untilCount('set_preset', 5);
    assert.deepEqual(host.callsOf('set_preset').map((a) => a.preset),
                     ['medium', 'high', 'low', 'high', 'medium']);
  });
});
