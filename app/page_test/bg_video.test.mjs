// The living background: the video laid lap after lap on one timeline (or played as a plain
// repeat), the drifting sky of the development edition's poster, standing still, and answers
// that arrive after the world has changed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {withPage} from './harness.mjs';
import {DEV_ART, read, POSTER, NO_MEDIA, SKY_ROOT, DEV, OTHER, V_LOOP, V_PLAIN, V_SMALL, artServer, MONITOR, view, settled, untilSettled, state, untilClouds, untilSource, untilOn, seamlessReason, REASONS, allPaused, allRunning} from './bg.mjs';

test('the build drew the sky of the poster it drew', () => {
  assert.ok(POSTER, `the poster in ${DEV_ART}`);
  assert.ok(fs.existsSync(path.join(SKY_ROOT, DEV)), `the sky in ${SKY_ROOT}/${DEV}`);
  const about = JSON.parse(fs.readFileSync(path.join(SKY_ROOT, DEV, 'sky.json'), 'utf8'));
  assert.deepEqual(Object.keys(about), ['about', 'clouds']);
  assert.equal(about.clouds.length, 13);
  for (const cloud of about.clouds) {
    assert.ok(fs.existsSync(path.join(SKY_ROOT, DEV, cloud.src)), cloud.src);
    assert.deepEqual(Object.keys(cloud), ['src', 'top', 'width', 'from', 'to', 'period', 'delay']);
  }
  assert.ok(fs.existsSync(path.join(SKY_ROOT, DEV, 'mask.png')));
});

test('the loop plays on one timeline past three laps without a seek', async (t) => {
  if (NO_MEDIA) return t.skip(NO_MEDIA);
  await withPage({view: view({video: V_LOOP}), art: artServer(), init: MONITOR}, async ({page}) => {
    const why = await seamlessReason(page);
    if (why) return t.skip(why);
    await untilSource(page);
    const laid = await state(page);
    assert.equal(laid.loop, false, 'a media source loops by its laps, not by looping');
    await untilOn(page);
    const lap = 1;  // the test video's length
    await page.waitForFunction((l) => document.getElementById('bg-video').currentTime > 3.5 * l,
                               lap, {timeout: 60000});
    const after = await page.evaluate(() => {
      const v = document.getElementById('bg-video');
      return {seeks: window.__seeks, src: v.getAttribute('src'), loop: v.loop};
    });
    assert.equal(after.seeks, 0, 'playback never seeks');
    assert.equal(after.src, laid.src, 'the same source throughout');
    assert.equal(after.loop, false);
    // Held still, the page's own upkeep brings what lies behind the play position down to at
    // most two laps, whatever the machine's load did to its rounds while playing.
    await page.evaluate(() => document.getElementById('bg-video').pause());
    await page.waitForFunction((l) => {
      const v = document.getElementById('bg-video');
      return v.buffered.length > 0 && v.currentTime - v.buffered.start(0) <= 2 * l;
    }, lap, {timeout: 60000});
    const start = await page.evaluate(() => document.getElementById('bg-video').buffered.start(0));
    assert.ok(start > 0.5 * lap, `laps left behind are removed (from ${start} s)`);
  });
});

test('files that cannot be laid seamlessly play as a plain repeat with looping on', async (t) => {
  if (NO_MEDIA) return t.skip(NO_MEDIA);
  const cases = [
    {name: 'no moof box', video: V_PLAIN},
    {name: 'a box size below 8', video: V_SMALL},
    {name: 'no media-source facility', video: V_LOOP, init: 'delete window.MediaSource;'},
    {name: 'the media type unsupported', video: V_LOOP,
     init: 'MediaSource.isTypeSupported = () => false;'},
    {name: 'the source buffer refused', video: V_LOOP,
     init: 'MediaSource.prototype.addSourceBuffer = () => { throw new Error("refused"); };'},
  ];
  for (const c of cases) {
    await withPage({view: view({video: c.video}), art: artServer(), init: c.init || ''},
                   async ({page}) => {
      await page.waitForFunction(() => document.getElementById('bg-video').loop, null,
                                 {timeout: 10000}).catch(() => {});
      const s = await state(page);
      assert.ok(s.src.startsWith('blob:'), `${c.name}: an object address (${s.src})`);
      assert.equal(s.loop, true, `${c.name}: looping on`);
    });
  }
});

test('a late video or sky of a world left behind is dropped', async (t) => {
  if (NO_MEDIA) return t.skip(NO_MEDIA);
  const art = artServer();
  art.hold(V_LOOP);
  await withPage({view: view({world: false}), art, init: MONITOR}, async ({page, host, origin}) => {
    let releaseSky;
    const skyGate = new Promise((resolve) => { releaseSky = resolve; });
    const devSky = fs.readFileSync(path.join(SKY_ROOT, DEV, 'sky.json'));
    await page.route(`${origin}/sky/${OTHER}/sky.json`, async (route) => {
      await skyGate;
      await route.fulfill({status: 200, contentType: 'application/json', body: devSky});
    });
    const before = await settled(page);
    await host.emit(view({poster: OTHER, video: V_LOOP}));
    await host.emit(view({poster: DEV, video: V_PLAIN}));
    await untilClouds(page);
    await untilSource(page);
    const shown = await state(page);
    releaseSky();
    art.release(V_LOOP);
    // Both late answers read to their ends, then the newer world's own two.
    await untilSettled(page, before + 4);
    const s = await state(page);
    assert.equal(s.src, shown.src, 'the newer video stays');
    assert.equal(s.loop, true);
    assert.equal(s.clouds.length, 13);
    assert.ok(s.clouds.every((c) => c.src.startsWith(`sky/${DEV}/`)), 'only the newer clouds');
    assert.ok(s.mask.includes(`sky/${DEV}/mask.png`));
  });
});

test('drawing the same world again fetches nothing again', async (t) => {
  if (NO_MEDIA) return t.skip(NO_MEDIA);
  await withPage({view: view({world: false}), art: artServer()}, async ({page, host}) => {
    const asked = [];
    page.on('request', (r) => asked.push(new URL(r.url()).pathname));
    await host.emit(view({video: V_PLAIN}));
    await untilClouds(page);
    await untilSource(page);
    await host.emit(view({video: V_PLAIN, still: true}));
    await host.emit(view({video: V_PLAIN}));
    // A different world's requests come after any that the repeats would have made.
    await host.emit(view({poster: OTHER, video: V_LOOP}));
    await page.waitForFunction(() => document.querySelectorAll('#clouds img').length === 0);
    const seen = () => asked.includes(`/sky/${OTHER}/sky.json`) && asked.includes(`/${V_LOOP}`);
    for (let i = 0; i < 100 && !seen(); i++) await page.evaluate(() => 0);
    assert.ok(seen(), `the other world was asked for (${asked.join(', ')})`);
    assert.equal(asked.filter((p) => p === `/sky/${DEV}/sky.json`).length, 1, 'sky.json once');
    assert.equal(asked.filter((p) => p === `/${V_PLAIN}`).length, 1, 'the video once');
  });
});

// Each reason to stand still, set and cleared.
test('every reason to stand still pauses clouds and video; clearing it resumes', async (t) => {
  if (NO_MEDIA) return t.skip(NO_MEDIA);
  for (const reason of REASONS) {
    await withPage({view: view({video: V_LOOP}), art: artServer(), init: MONITOR},
                   async ({page, host}) => {
      const why = await seamlessReason(page);
      if (why) t.diagnostic(`${reason.name}: video not checked: ${why}`);
      await untilClouds(page);
      if (!why) await untilOn(page);
      await allRunning(page, !why);
      await reason.set(page, host);
      await allPaused(page);
      const stood = await state(page);
      await reason.clear(page, host);
      await allRunning(page, !why);
      const moved = await state(page);
      for (let i = 0; i < 13; i++) {
        assert.ok(moved.times[i] >= stood.times[i] && moved.times[i] < stood.times[i] + 5000,
                  `${reason.name}: cloud ${i} resumes where it stood`);
      }
      assert.ok(moved.time >= stood.time, `${reason.name}: the video resumes where it stood`);
      assert.equal(await page.evaluate(() => window.__seeks), 0);
    });
  }
});

test('under reduced motion the clouds stand and the video stays paused over the poster',
     async (t) => {
  if (NO_MEDIA) return t.skip(NO_MEDIA);
  await withPage({view: view({world: false}), art: artServer(), init: MONITOR},
                 async ({page, host}) => {
    await page.emulateMedia({reducedMotion: 'reduce'});
    const before = await settled(page);
    await host.emit(view({video: V_LOOP}));
    await untilClouds(page);
    await untilSettled(page, before + 2);
    await untilSource(page);
    const s = await state(page);
    assert.ok(s.plays.every((p) => p === 'paused'), s.plays.join());
    assert.equal(s.paused, true);
    assert.equal(s.on, false, 'the video stays transparent: the poster shows');
    assert.equal(await page.evaluate(() =>
      getComputedStyle(document.getElementById('bg-video')).opacity), '0');
  });
});
