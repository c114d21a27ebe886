// Runs one page test file under `node --test` for CTest, or skips it (exit 77, with the reason)
// when this machine lacks what the browser tests need (scripts/install provides both), or when
// it runs under the Windows mark (ORTEG_PAGE_OS=windows) and the page cannot differ there from
// the Linux page that the file's first pass tested (mark.mjs). ORTEG_PAGE_WINDOWS=all runs
// every file under the mark all the same.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';

import {ALWAYS, differences, UI} from './mark.mjs';

const require = createRequire(import.meta.url);
const chromium = process.env.ORTEG_CHROMIUM || '/usr/bin/chromium-headless-shell';

if (process.env.ORTEG_PAGE_OS === 'windows' && process.env.ORTEG_PAGE_WINDOWS !== 'all') {
  const name = path.basename(process.argv[2] || '').replace(/\.test\.mjs$/, '');
  if (!ALWAYS.includes(name) && differences(UI).length === 0) {
    console.log('skipped: the page under the Windows mark is the Linux page with the mark on ' +
                'its root (only app.js reads the system, to show the window buttons); ' +
                'ORTEG_PAGE_WINDOWS=all runs it');
    process.exit(77);
  }
}

for (const module of ['playwright-core', 'axe-core']) {
  try {
    require.resolve(module);
  } catch {
    console.log(`skipped: the npm package ${module} is not installed (run scripts/install)`);
    process.exit(77);
  }
}
if (!fs.existsSync(chromium)) {
  console.log(`skipped: ${chromium} is missing (run scripts/install)`);
  process.exit(77);
}

const result = spawnSync(process.execPath, ['--test', ...process.argv.slice(2)],
                         {stdio: 'inherit'});
process.exit(result.status ?? 1);
