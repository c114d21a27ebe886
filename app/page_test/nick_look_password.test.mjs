// The nick menu and the account dialogs as pictures: each password dialog step checked (axe-core, policy,
// spill, reduced motion) and kept as a screenshot, also with long texts; the hostile texts
// stay text. The behaviour is in nick.test.mjs.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, fixtures, hostileFindings, withPage} from './harness.mjs';

test('every step of the password dialog is checked and kept, with long and hostile texts', async () => {
  for (const base of ['password_ask', 'password_busy', 'password_refused', 'password_done']) {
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
