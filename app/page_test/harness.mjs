// The page's browser test harness. Tests of the page import from here only:
//
//   withPage(options, async (session) => { ... })
//       Serves app/ui/ and the generated page folder on a local origin under the page's policy
//       (plus a Trusted Types requirement), opens index.html in a fresh 1280 × 800 Chromium page
//       with the fake shell (host.mjs) in place, runs the body, and then fails the test when the
//       page made a call the program would refuse or a script of it threw. `session` holds
//       {page, host, origin, errors, thrown}: `errors` also has the console's error lines (a
//       policy violation writes one). Options:
//         view       the reply of the page's `view` (a fixture, see `fixture`); default none
//         hold       hold that reply until session.host.releaseView(view)
//         holdListen hold the replies of `shell:listen` until session.host.releaseListen()
//         fail       command names the host fails on purpose (e.g. ['view'])
//         os         the system whose shell shows the page: 'linux' or 'windows' (default
//                    OS, the pass's own); see "The Windows mark" below
//         ownCaption what the shell says of the window's caption (default false, as ours)
//         userAgent  the browser's user agent, in place of the system's (an odd one)
//         extra      {"/x.html": text} served in place of files (a changed copy of the page)
//         path       the page path to open (default "/index.html")
//         wait       wait for `shown` before the body runs (default true)
//         art        async (hash) => {type, body} or null: answers of the `art` scheme that the
//                    test gives itself (a video, a late answer); null leaves the test pictures
//         init       a script run in the page before any of its own (a facility removed)
//         before     async (page) => {...} run before the page is opened (a route of its own)
//   fixture(name)     a view written by page_fixtures ("signed_out", "crashed-hostile", ...)
//   fixtures()        the fixture list: [{name, base, variant, screen, hostile}]
//   checkPage(session, name)  the shared page check (check.mjs): screenshot, axe-core, policy,
//                     spill, reduced motion
//   hostileFindings(page, given)  what a hostile fixture did to the page (none is right)
//   violations(page), spills(page), axeViolations(page), movingWithReducedMotion(page),
//   screenshot(page, name, zoom)
//                     the parts of the check, for tests that look at one alone
//   refusal(name, args)  why the program's dispatcher would refuse a call, or null
//   COMMANDS, VIEW_WORDS  the page protocol's commands and view words, as the program lists them
//   OS                the pass's system, from $ORTEG_PAGE_OS ('linux' unless it says 'windows')
//   readCalls(listing)  the commands and the refusal of another listing (protocol.mjs)
//
// The browser is Debian's headless Chromium, /usr/bin/chromium-headless-shell (or
// $ORTEG_CHROMIUM), launched once per test file. Each withPage gets a page of its own on an
// origin of its own (a new server, so a new port), in one browser context per user agent that
// the file's pages share: pages of one site share one renderer process (--process-per-site),
// which a blank page of that site keeps alive, so the page's scripts, fonts and axe-core are
// compiled and decoded once per file rather than once per check. The page keeps nothing in
// storage; what a context holds across origins (cookies, granted permissions) is cleared after
// every check all the same. A check that touches page.clock retires the context: the clock is
// the context's, and a fake one would reach every later page, so the next check gets a new one.
//
// The Windows mark. Every test file is registered twice (page.<name> and page.windows.<name>):
// the second time with ORTEG_PAGE_OS=windows, where each page is shown as
// the Windows shell shows it, in WebView2's engine (Chromium, as here): the browser names
// Windows in its user agent (WINDOWS_AGENT), which is all the page learns of the system, and
// the page lies at the Windows form of its origin, the page scheme's name under ".localhost"
// over plain HTTP (http://orteg.localhost, with the test server's port; Chromium takes every
// name under "localhost" to this machine). The `art` address is its Windows form in both
// passes (host.mjs) and the caption is the page's in both, as both shells are frameless. A
// test about one system alone says so with `os`, and then holds in both passes. The second
// pass runs a file only where the page can differ under the mark (run.mjs, mark.mjs), or with
// ORTEG_PAGE_WINDOWS=all.
//
// The caret does not blink: Chromium redraws the whole window at each blink where a blurred
// backdrop lies over a focused field, which in software kept most of a core busy while a dialog
// merely stood open. Screenshots hide the caret anyway, so no picture changes.
// Pictures of the `art` scheme are answered from test pictures (pictures.mjs).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after} from 'node:test';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

import {checkPage, HEIGHT, WIDTH} from './check.mjs';
import {FakeHost} from './host.mjs';
import {FIXTURES} from './protocol.mjs';
import {pictureFor} from './pictures.mjs';
import {startServer} from './server.mjs';

export {axeViolations, checkPage, cutInk, hostileFindings, movingWithReducedMotion, screenshot,
        spills, violations}
  from './check.mjs';
export {COMMANDS, readCalls, refusal, VIEW_WORDS} from './protocol.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../..');
const buildDir = path.join(source, 'build/dev');

export const UI = process.env.ORTEG_PAGE_UI || path.join(source, 'app/ui');
export const PAGE_BUILD = process.env.ORTEG_PAGE_BUILD || path.join(buildDir, 'app/page');
export {FIXTURES};

export const CHROMIUM = process.env.ORTEG_CHROMIUM || '/usr/bin/chromium-headless-shell';
export const WINDOWS_AGENT =
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) ' +
    'Chrome/130.0.0.0 Safari/537.36 Edg/130.0.0.0';

const SYSTEMS = ['linux', 'windows'];

function passSystem() {
  const given = process.env.ORTEG_PAGE_OS;
  if (given === undefined || given === '') return 'linux';
  if (!SYSTEMS.includes(given)) {
    throw new Error(`ORTEG_PAGE_OS is "${given}": it names one of ${SYSTEMS.join(', ')}`);
  }
  return given;
}

export const OS = passSystem();

// The host of the page's origin on each system: the Linux shell's custom scheme cannot be
// loaded by Chromium, so the loopback address stands in for it.
const PAGE_HOSTS = {linux: '127.0.0.1', windows: 'orteg.localhost'};

export function fixtures() {
  return JSON.parse(fs.readFileSync(path.join(FIXTURES, 'fixtures.json'), 'utf8'));
}

export function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(FIXTURES, `${name}.json`), 'utf8'));
}

let browser = null;
const contexts = new Map();  // system and user agent → {context, keeper}

async function theBrowser() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--process-per-site'],
    });
  }
  return browser;
}

// The test servers' site on a system (the host without its port): the keeper page stands on it
// so that the renderer process of the site outlives each check's page.
const siteKeeper = (os) => `http://${PAGE_HOSTS[os]}:9/`;

const contextKey = (os, userAgent) => `${os} ${userAgent || ''}`;

async function theContext(os, userAgent) {
  const key = contextKey(os, userAgent);
  if (!contexts.has(key)) {
    const context = await (await theBrowser()).newContext({
      viewport: {width: WIDTH, height: HEIGHT},
      deviceScaleFactor: 1,
      ...(userAgent ? {userAgent} : {}),
    });
    const keeper = await context.newPage();
    await keeper.route(siteKeeper(os), (route) => route.fulfill(
        {status: 200, contentType: 'text/html', body: '<!doctype html><title>keeper</title>'}));
    await keeper.goto(siteKeeper(os));
    contexts.set(key, {context, keeper});
  }
  return contexts.get(key);
}

after(async () => {
  if (browser) await browser.close();
  browser = null;
  contexts.clear();
});

// Runs in every document before its own scripts: a sheet of the test's own, adopted through the
// object model (the page's policy refuses inline styles), that stops the caret's blinking.
function steadyCaret() {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync('* { caret-animation: manual !important; }');
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}

export async function withPage(options, body) {
  const {view = null, hold = false, holdListen = false, fail = [], ownCaption = false, os = OS,
         extra = {}, path: pagePath = '/index.html', wait = true, art = null, init = null,
         before = null} = options;
  if (!SYSTEMS.includes(os)) throw new Error(`withPage: no system "${os}"`);
  const userAgent = options.userAgent ?? (os === 'windows' ? WINDOWS_AGENT : undefined);
  const server = await startServer({roots: [UI, PAGE_BUILD], extra, host: PAGE_HOSTS[os]});
  const {context, keeper} = await theContext(os, userAgent);
  let shared = true;
  try {
    const page = await context.newPage();
    const clock = page.clock;
    Object.defineProperty(page, 'clock', {
      configurable: true,
      get() {
        shared = false;
        return clock;
      },
    });
    await page.addInitScript(steadyCaret);
    const host = new FakeHost({view, hold, holdListen, fail, ownCaption});
    await host.attach(page);
    if (init) await page.addInitScript(init);
    await page.route('http://art.localhost/**', async (route) => {
      const hash = new URL(route.request().url()).pathname.slice(1);
      const own = art ? await art(hash) : null;
      if (own) {
        // The page fetches videos across origins, as from the program's own scheme.
        return route.fulfill({status: own.status || 200, contentType: own.type, body: own.body,
                              headers: {'Access-Control-Allow-Origin': '*'}});
      }
      const picture = pictureFor(hash);
      return picture ?
          route.fulfill({status: 200, contentType: 'image/png', body: picture}) :
          route.fulfill({status: 404, body: ''});
    });
    const session = {page, host, origin: server.origin, errors: [], thrown: []};
    page.on('pageerror', (error) => {
      session.thrown.push(String(error));
      session.errors.push(String(error));
    });
    page.on('console', (message) => {
      if (message.type() === 'error') session.errors.push(message.text());
    });
    if (before) await before(page);
    await page.goto(server.origin + pagePath);
    if (wait) await host.until('shown');
    await body(session);
    assert.deepEqual(host.refusals, [], 'the page made calls the program refuses');
    assert.deepEqual(session.thrown, [], 'a script of the page threw');
  } finally {
    if (shared) {
      // Every page the check opened goes, popups too; the keeper stays for the next check.
      await Promise.all(context.pages().filter((p) => p !== keeper).map((p) => p.close()));
      await context.clearCookies();
      await context.clearPermissions();
    } else {
      contexts.delete(contextKey(os, userAgent));
      await context.close();
    }
    await server.close();
  }
}

export {WIDTH, HEIGHT};
