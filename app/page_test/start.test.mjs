// The page's start as the window's showing depends on it: `shown` brings the window onto the
// screen, so it waits for the first view's fonts and for a frame painted after the view.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {fixture, withPage} from './harness.mjs';

// Holds the document's fonts as still loading until the test lets them go, and counts the
// page's frames.
const heldFonts = () => {
  let release;
  const held = new Promise((done) => release = done);
  window.releaseFonts = release;
  Object.defineProperty(document.fonts, 'ready', {get: () => held});
  window.paintedFrames = 0;
  const count = () => {
    window.paintedFrames += 1;
    requestAnimationFrame(count);
  };
  requestAnimationFrame(count);
};

const frame = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(done)));

test('the page is shown once its fonts have loaded and a frame of its view is painted', async () => {
  await withPage({view: fixture('signed_out'), init: heldFonts, wait: false}, async ({host, page}) => {
    await host.until('view');
    // Frames go by with the view drawn while the fonts still load.
    for (let i = 0; i < 3; i += 1) await frame(page);
    assert.equal(await page.getAttribute('#win', 'data-screen'), 'login');
    assert.deepEqual(host.names(), ['shell:listen', 'view']);

    const before = await page.evaluate(() => {
      window.releaseFonts();
      return window.paintedFrames;
    });
    await host.until('shown');
    const after = await page.evaluate(() => window.paintedFrames);
    assert.ok(after > before, `shown after ${after - before} frames`);
  });
});

// Every answer of the shell waits for the engine's first frame of the page: a page that asked for
// its view only once the listener's answer had come would draw its first view a round trip
// later. The listener is still asked for first, so it is in place before the view is answered.
test('the page asks for its first view without waiting for the listener\'s answer', async () => {
  await withPage({view: fixture('signed_out'), holdListen: true, wait: false},
                 async ({host, page}) => {
                   await host.until('shell:listen');
                   // Both calls are made in one go, before the page yields.
                   assert.deepEqual(await page.evaluate(() => [...window.__posted]),
                                    ['shell:listen', 'view']);
                   host.releaseListen();
                   await host.until('shown');
                   assert.deepEqual(host.names(), ['shell:listen', 'view', 'shown']);
                 });
});
