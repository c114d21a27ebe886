// The nick menu and the account dialogs as pictures: each menu look and link dialog step checked (axe-core, policy,
// spill, reduced motion) and kept as a screenshot, also with long texts; the hostile texts
// stay text. The behaviour is in nick.test.mjs.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, fixtures, hostileFindings, withPage} from './harness.mjs';

async function openMenu(page) {
  await page.click('#nick');
  assert.equal(await page.evaluate(() => document.getElementById('menu').hidden), false);
}

test('the menu is checked and kept as a picture, with long and hostile texts too', async () => {
  for (const name of ['menu_needed', 'menu_playing', 'menu_bare', 'menu_linked-long']) {
    await withPage({view: fixture(name)}, async (session) => {
      await openMenu(session.page);
      await checkPage(session, `nick-${name}`);
    });
  }
  const given = fixtures().find((f) => f.name === 'menu_linked-hostile').hostile;
  await withPage({view: fixture('menu_linked-hostile')}, async ({page}) => {
    await openMenu(page);
    assert.deepEqual(await hostileFindings(page, given), []);
  });
});

test('every step of the link dialog is checked and kept, with long and hostile texts', async () => {
  for (const base of ['link_ask', 'link_busy', 'link_refused', 'link_wait', 'link_done']) {
    for (const name of [base, `${base}-long`]) {
      await withPage({view: fixture(name)}, async (session) => {
        await checkPage(session, `nick-${name}`);
      });
    }
    const given = fixtures().find((f) => f.name === `${base}-hostile`).hostile;
    await withPage({view: fixture(`${base}-hostile`)}, async ({page}) => {
      assert.deepEqual(await hostileFindings(page, given), [], base);
    });
  }
});
