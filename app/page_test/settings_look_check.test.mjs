// The look of the settings' checks and about groups, kept as screenshots.
import {test} from 'node:test';

import {checkLooks} from './settings.mjs';

// The look of each group, in the states that draw differently.
const SHOTS = [
  ['settings_busy', 'check'], ['settings_checks_failed', 'check'],
  ['settings_report_saved', 'check'], ['settings', 'about'],
];

test('the look of the checks and about groups', async () => {
  await checkLooks('', SHOTS, {trust: false});
});
