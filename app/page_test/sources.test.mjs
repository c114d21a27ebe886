// The page's scripts never hand a text to an HTML parser: the views' texts come from outside
// (the catalog, the account service, the game's log), and the constant icons are cloned from
// the document's templates. The browser tests also refuse every HTML sink at run time.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {UI} from './harness.mjs';

const FORBIDDEN = [/\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/,
                   /\bdocument\.write(ln)?\b/, /\bDOMParser\b/, /\bcreateContextualFragment\b/,
                   /\bsetHTMLUnsafe\b/, /\bparseHTMLUnsafe\b/, /\beval\s*\(/, /\bnew Function\b/];

test('no page script reaches an HTML parser', () => {
  const scripts = fs.readdirSync(UI).filter((f) => f.endsWith('.js'));
  assert.deepEqual(scripts.sort(), ['account.js', 'app.js', 'bg.js', 'crash.js', 'dom.js', 'main.js',
                                    'settings.js', 'signin.js', 'update.js']);
  for (const file of scripts) {
    const source = fs.readFileSync(path.join(UI, file), 'utf8');
    for (const pattern of FORBIDDEN) {
      assert.doesNotMatch(source, pattern, `${file} uses ${pattern}`);
    }
  }
});

test('the page holds no inline script, style or handler', () => {
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'an inline script');
  assert.doesNotMatch(html, /<style\b/, 'a style element');
  assert.doesNotMatch(html, /\sstyle=/, 'a style attribute');
  assert.doesNotMatch(html, /\son[a-z]+=/, 'an event handler attribute');
  const scripts = [...html.matchAll(/<script defer src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  assert.deepEqual(scripts, ['dom.js', 'bg.js', 'main.js', 'signin.js', 'account.js', 'settings.js',
                             'crash.js', 'update.js', 'app.js']);
  const sheets = [...html.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);
  assert.deepEqual(sheets, ['base.css', 'app.css']);
});
