// The look of the settings' game and files groups and of the trust sheet, kept as screenshots;
// the other groups are in settings_look_check.test.mjs, the long texts in
// settings_look_long.test.mjs.
import {test} from 'node:test';

import {checkLooks} from './settings.mjs';

// The look of each group, in the states that draw differently.
const SHOTS = [
  ['settings', 'game'], ['settings_memory_wait', 'game'], ['settings_memory_min', 'game'],
  ['settings_memory_max', 'game'], ['settings', 'files'], ['settings_busy', 'files'],
];

test('the look of the game and files groups and the trust sheet', async () => {
  await checkLooks('', SHOTS);
});
