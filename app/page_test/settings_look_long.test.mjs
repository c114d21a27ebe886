// The look of the settings groups and of the trust sheet with long texts, kept as screenshots.
import {test} from 'node:test';

import {checkLooks} from './settings.mjs';

// Long paths and check texts, in the groups where they show.
const LONG = [['settings', 'files'], ['settings_checks_failed', 'check'],
              ['settings_report_saved', 'check']];

test('the look of the groups and the trust sheet-long', async () => {
  await checkLooks('-long', LONG);
});
