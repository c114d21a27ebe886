// The reading that keeps the Windows pass short (mark.mjs): it must see every way the page could
// tell the systems apart, or a Windows difference would go untested.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {ALWAYS, differences, KNOWN, readers, UI} from './mark.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

// A known reading that no longer stands as written is harmless (the pass runs whole), but it
// would keep the pass long for nothing. A new reading fails nothing here: it runs the pass whole.
test('the known readings of the system stand in app.js as written, and are seen', () => {
  const app = readers('app.js', fs.readFileSync(path.join(UI, 'app.js'), 'utf8'));
  for (const known of KNOWN) {
    assert.ok(app.some((r) => r.text === known.text), `app.js no longer has: ${known.text}`);
  }
  assert.deepEqual(differences(UI).filter((d) => KNOWN.some((k) => k.text === d.text)), []);
});

test('each way of telling the systems apart is seen, and comments are not', () => {
  const cases = [
    {file: 'app.css', text: ':root[data-os="windows"] .top { padding: 0; }', seen: true},
    {file: 'app.css', text: '/* under data-os the caption moves */', seen: false},
    {file: 'index.html', text: '<html lang="ru" data-os="linux">', seen: true},
    {file: 'index.html', text: '<!-- data-os is set by app.js -->', seen: false},
    {file: 'x.js', text: "if (navigator.platform === 'Win32') wide();", seen: true},
    {file: 'x.js', text: 'const brands = navigator.userAgentData.brands;', seen: true},
    {file: 'x.js', text: "if (navigator.appVersion.includes('Win')) wide();", seen: true},
    {file: 'x.js', text: "if (/Windows/.test(navigator.userAgent)) wide();", seen: true},
    {file: 'x.js', text: "const here = 'http://a/' + location.hash;", seen: true},
    {file: 'x.js', text: 'const page = document.URL;', seen: true},
    {file: 'x.js', text: 'const page = document.baseURI;', seen: true},
    {file: 'x.js', text: "if (origin.startsWith('http:')) wide();", seen: true},
    {file: 'x.js', text: "if (self.origin === 'orteg://page') wide();", seen: true},
    {file: 'x.js', text: "if (root.dataset.os === 'windows') wide();", seen: true},
    {file: 'x.js', text: "if (root.dataset['os']) wide();", seen: true},
    {file: 'x.js', text: 'const {os} = document.documentElement.dataset;', seen: true},
    {file: 'x.js', text: "if (getComputedStyle(root).getPropertyValue('--os')) wide();",
     seen: false},
    {file: 'x.js', text: "$('win').dataset.screen = view.screen;", seen: false},
    {file: 'x.js', text: '  // the art scheme lets every origin read', seen: false},
    {file: 'x.js', text: '/* where the platform draws the caption */', seen: false},
    {file: 'x.js', text: "fetch('http://art.localhost/' + hash);", seen: false},
  ];
  for (const c of cases) {
    assert.equal(readers(c.file, c.text).length > 0, c.seen, `${c.file}: ${c.text}`);
  }
});

test('a page with one more reading of the system differs under the mark', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orteg-mark-'));
  try {
    const copy = path.join(dir, 'ui');
    fs.cpSync(UI, copy, {recursive: true});
    assert.deepEqual(differences(copy), []);
    const sheet = path.join(copy, 'screens', 'main.css');
    fs.appendFileSync(sheet, '\n:root[data-os="windows"] .play-row { gap: 0; }\n');
    assert.deepEqual(differences(copy).map((d) => [d.file, d.text]),
                     [['screens/main.css', ':root[data-os="windows"] .play-row { gap: 0; }']]);
    // The known line once more is a reading of its own.
    fs.copyFileSync(path.join(UI, 'screens', 'main.css'), sheet);
    fs.appendFileSync(path.join(copy, 'app.js'), `\n${KNOWN[0].text}\n`);
    assert.equal(differences(copy).length, 1);
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});

test('the files that always run under the mark are there', () => {
  for (const name of ALWAYS) {
    assert.ok(fs.existsSync(path.join(here, `${name}.test.mjs`)), name);
  }
});
