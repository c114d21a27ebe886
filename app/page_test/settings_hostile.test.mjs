// Hostile texts in the settings: every text of the settings views replaced by markup must stay
// text in each group of the open sheet, make no element and run nothing.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {fixtures, hostileFindings, withPage} from './harness.mjs';
import {GOOD, next, openSettings, serveLicenses} from './settings.mjs';

// The settings views and the group where each one's texts show.
const GROUPS = [
  ['settings', 'game'], ['settings', 'files'], ['settings', 'check'], ['settings', 'about'],
  ['settings_busy', 'files'], ['settings_busy', 'check'], ['settings_checks_failed', 'check'],
  ['settings_report_saved', 'check'],
];

test('hostile texts in every group of the settings stay text', async () => {
  for (const [base, group] of GROUPS) {
    const name = `${base}-hostile`;
    const given = fixtures().find((f) => f.name === name).hostile;
    assert.ok(given.length > 0, name);
    await withPage({view: next(name)}, async ({page}) => {
      await serveLicenses(page, [GOOD]);
      await openSettings(page, group);
      assert.deepEqual(await hostileFindings(page, given), [], `${name} ${group}`);
      // The texts the group shows are the view's own, read back whole.
      const shown = await page.evaluate(() => document.getElementById('settings').innerText);
      assert.match(shown, /#\d+#/, `${name} ${group}: a hostile text shows`);
    });
  }
});

test('hostile texts leave the trust sheet as it is', async () => {
  const given = fixtures().find((f) => f.name === 'settings-hostile').hostile;
  await withPage({view: next('settings-hostile')}, async ({page}) => {
    await page.click('#c-trust');
    assert.deepEqual(await hostileFindings(page, given), []);
  });
});
