// Runs one page test file under `node --test` for CTest, or skips it (exit 77, with the reason)
// when this machine lacks what the browser tests need; scripts/install provides both.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';

const require = createRequire(import.meta.url);
const chromium = process.env.ORTEG_CHROMIUM || '/usr/bin/chromium-headless-shell';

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
