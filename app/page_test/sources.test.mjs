// The page's scripts never hand a text to an HTML parser: the views' texts come from outside
// (the catalog, the account service, the game's log), and the constant icons are cloned from
// the document's templates. The browser tests also refuse every HTML sink at run time.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {UI} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const FORBIDDEN = [/\binnerHTML\b/, /\bouterHTML\b/, /\binsertAdjacentHTML\b/,
                   /\bdocument\.write(ln)?\b/, /\bDOMParser\b/, /\bcreateContextualFragment\b/,
                   /\bsetHTMLUnsafe\b/, /\bparseHTMLUnsafe\b/, /\beval\s*\(/, /\bnew Function\b/];

// Every file of the page's folder with that extension, as the page names it ("screens/main.css").
function files(ext, dir = '') {
  return fs.readdirSync(path.join(UI, dir), {withFileTypes: true}).flatMap((entry) => {
    const name = dir === '' ? entry.name : `${dir}/${entry.name}`;
    if (entry.isDirectory()) return files(ext, name);
    return name.endsWith(ext) ? [name] : [];
  });
}

const html = () => fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
const scriptsOf = (text) =>
  [...text.matchAll(/<script defer src="([^"]+)"><\/script>/g)].map((m) => m[1]);
const sheetsOf = (text) =>
  [...text.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]);

test('no page script reaches an HTML parser', () => {
  const scripts = files('.js');
  assert.ok(scripts.length > 0);
  for (const file of scripts) {
    const source = fs.readFileSync(path.join(UI, file), 'utf8');
    for (const pattern of FORBIDDEN) {
      assert.doesNotMatch(source, pattern, `${file} uses ${pattern}`);
    }
  }
});

test('the page holds no inline script, style or handler', () => {
  const page = html();
  assert.doesNotMatch(page, /<script(?![^>]*\bsrc=)[^>]*>/, 'an inline script');
  assert.doesNotMatch(page, /<style\b/, 'a style element');
  assert.doesNotMatch(page, /\sstyle=/, 'a style attribute');
  assert.doesNotMatch(page, /\son[a-z]+=/, 'an event handler attribute');
});

// A script or sheet left out of the page would go unnoticed until its screen looked wrong; one
// named but missing would fail only in the window.
test('the page loads every script and sheet of its folder, each once, in dependency order',
     () => {
       const scripts = scriptsOf(html());
       assert.deepEqual([...scripts].sort(), files('.js').sort());
       assert.equal(new Set(scripts).size, scripts.length);
       // The helpers first, the start last: every screen takes the helpers while it loads, and
       // the start draws through every screen.
       assert.equal(scripts[0], 'dom.js');
       assert.equal(scripts.at(-1), 'app.js');

       const sheets = sheetsOf(html());
       assert.deepEqual([...sheets].sort(), files('.css').sort());
       assert.equal(new Set(sheets).size, sheets.length);
       assert.deepEqual(sheets.slice(0, 2), ['base.css', 'app.css']);
     });

test('each screen has one script and one sheet of its name, and one global of one shape', () => {
  const screens = files('.css').filter((f) => f.startsWith('screens/'))
      .map((f) => path.basename(f, '.css'));
  const scripts = files('.js').filter((f) => !['dom.js', 'app.js'].includes(f))
      .map((f) => path.basename(f, '.js'));
  assert.deepEqual(screens.sort(), scripts.sort());
  // The order of the sheets is the order of the scripts: a screen's look comes with its script.
  const order = (list) => list.filter((f) => !['dom.js', 'app.js', 'base.css', 'app.css']
      .includes(f)).map((f) => path.basename(f).replace(/\.(js|css)$/, ''));
  assert.deepEqual(order(sheetsOf(html())), order(scriptsOf(html())));
  const app = fs.readFileSync(path.join(UI, 'app.js'), 'utf8');
  for (const name of scripts) {
    const source = fs.readFileSync(path.join(UI, `${name}.js`), 'utf8');
    const globals = [...source.matchAll(/\bwindow\.([A-Z]\w*) = /g)].map((m) => m[1]);
    assert.equal(globals.length, 1, `${name}.js sets ${globals.join(', ') || 'no global'}`);
    assert.match(source, new RegExp(`window\\.${globals[0]} = \\{\\s*draw(\\(view\\)|: )`),
                 `${name}.js: window.${globals[0]} is not {draw(view)}`);
    assert.match(app, new RegExp(`window\\.${globals[0]},`), `app.js never draws ${name}.js`);
  }
});

// The helpers live once, in dom.js; a copy in a screen drifts from it unseen.
test('no script but dom.js defines a DOM helper of its own', () => {
  const HELPERS = ['\\$', 'make', 'show', 'quiet', 'changed', 'icon', 'send', 'setText'];
  const own = new RegExp(`\\b(const|let|var|function)\\s+(${HELPERS.join('|')})\\s*(=|\\()`);
  for (const file of files('.js').filter((f) => f !== 'dom.js')) {
    const source = fs.readFileSync(path.join(UI, file), 'utf8');
    const found = own.exec(source.replace(/const changed = window\.Dom\.changes\(\);/g, ''));
    assert.equal(found, null, `${file} defines ${found && found[2]}`);
  }
});

// The look tests draw the gallery with the page's own sheets; one missing there would test a
// look the page does not have.
test('the gallery links the page\'s sheets in the page\'s order', () => {
  const gallery = fs.readFileSync(path.join(here, 'gallery/gallery.html'), 'utf8');
  assert.deepEqual(sheetsOf(gallery).filter((s) => s !== 'gallery.css'), sheetsOf(html()));
});
