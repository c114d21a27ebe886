// The settings and trust sheets: openers, the focus given back, the groups walked by keyboard,
// views that close the settings, and Escape under a confirmation.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {withPage} from './harness.mjs';
import {GOOD, active, attr, hidden, next, serveLicenses, text} from './settings.mjs';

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
    await host.emit(next('signed_out'));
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
    await host.until('confirm');
    assert.deepEqual(host.callsOf('confirm'), [{yes: false}]);
    assert.equal(await hidden(page, 'trust'), false);
    await host.emit(next('settings'));
    await page.focus('#trust-ok');
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, 'trust'), true);
  });
});
