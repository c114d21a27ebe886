// Whether the page can differ under the Windows mark, read from its sources; run.mjs uses it to
// keep the Windows pass short.
//
// Under the mark the browser names Windows in its user agent and the page lies at the Windows
// form of its origin (harness.mjs); the fake shell, the views and the files served are the
// same. So the page can tell the two systems apart only where its sources read the user agent
// or the like, read their own address, or style or script by the `data-os` attribute that
// app.js sets from the user agent. Today app.js alone does, and only to show the window
// buttons, which the frameless Linux shell shows as well (KNOWN below): every page state is
// then the Linux one with `data-os="windows"` on the root. The test files of the window (its
// buttons, keys and screens, and its start) run under the mark all the same (ALWAYS); the
// tests of the Windows look name their system and so run in both passes (look.test.mjs). Any
// other reading, in any file of the page, makes every test file run under the mark.
//
// The reading is plain text, so it errs on the side of running: a word in a comment counts
// unless the comment stands on its own (after the line's start or a space, as the project
// writes them; "http://" inside a string is no comment).
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

// The page's folder, as harness.mjs finds it.
export const UI = process.env.ORTEG_PAGE_UI ||
    path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../ui');

// The test files that run under the mark whatever the sources say: the window and its start.
export const ALWAYS = ['skeleton', 'start'];

// The page's own reading of the system, as app.js has it: the file and the line's text.
export const KNOWN = [
  {file: 'app.js',
   text: "if (/\\bWindows\\b/.test(navigator.userAgent)) root.dataset.os = 'windows';"},
  {file: 'app.js',
   text: "if (root.dataset.os === 'windows' || shell.ownCaption === false) " +
       "root.dataset.caption = 'page';"},
];

// What a script reads of the system or of its own address, and how a sheet or the document
// names the mark.
const SCRIPT_WORDS = new RegExp(
    String.raw`\b(userAgent|userAgentData|appVersion|appName|platform|oscpu|location|` +
    String.raw`documentURI|baseURI|domain|referrer|origin)\b|\bdocument\s*\.\s*URL\b|` +
    // The root's data attributes other than by a name that is not "os".
    String.raw`\bdataset\b(?!\s*\.\s*(?!os\b)\w)|data-os`);
const SHEET_WORDS = /data-os/;

// The text with its comments blanked: block comments, and line comments that begin at the
// line's start or after a space.
function uncommented(text, lineComments) {
  let out = text.replace(/\/\*[\s\S]*?\*\//g, (c) => c.replace(/[^\n]/g, ' '));
  if (lineComments) out = out.replace(/(^|\s)\/\/.*$/gm, '$1');
  if (!lineComments) out = out.replace(/<!--[\s\S]*?-->/g, (c) => c.replace(/[^\n]/g, ' '));
  return out;
}

// The lines of one source that may tell the systems apart: [{file, line, text}].
export function readers(file, text) {
  const ext = path.extname(file);
  const script = ext === '.js' || ext === '.mjs';
  const words = ext === '.css' ? SHEET_WORDS : SCRIPT_WORDS;
  const code = uncommented(text, script);
  const out = [];
  code.split('\n').forEach((line, at) => {
    if (words.test(line)) out.push({file, line: at + 1, text: line.trim()});
  });
  return out;
}

// Every file of the page's folder that a browser reads as code or markup, by the page's name.
function sources(ui, dir = '') {
  return fs.readdirSync(path.join(ui, dir), {withFileTypes: true}).flatMap((entry) => {
    const name = dir === '' ? entry.name : `${dir}/${entry.name}`;
    if (entry.isDirectory()) return sources(ui, name);
    return /\.(js|mjs|css|html|svg)$/.test(name) ? [name] : [];
  });
}

// The readings of the page in `ui` beyond KNOWN: none when the page under the mark is the Linux
// page with the mark on its root.
export function differences(ui) {
  const found = sources(ui).flatMap(
      (name) => readers(name, fs.readFileSync(path.join(ui, name), 'utf8')));
  const left = [...KNOWN];
  return found.filter((f) => {
    const at = left.findIndex((k) => k.file === f.file && k.text === f.text);
    if (at < 0) return true;
    left.splice(at, 1);
    return false;
  });
}
