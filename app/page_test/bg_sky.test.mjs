// The living background: the video laid lap after lap on one timeline (or played as a plain
// repeat), the drifting sky of the development edition's poster, standing still, and answers
// that arrive after the world has changed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {UI, checkPage, withPage} from './harness.mjs';
import {DEV_VIDEO, NO_MEDIA, SKY_ROOT, DEV, OTHER, hash, V_LOOP, V_PLAIN, V_DEV, VIDEOS, artServer, MONITOR, view, settled, untilSettled, state, untilClouds, untilSource, untilOn, seamlessReason} from './bg.mjs';

test('the generated sky draws thirteen pictures under the mask', async () => {
  await withPage({view: view(), art: artServer()}, async ({page}) => {
    await untilClouds(page);
    const s = await state(page);
    const about = JSON.parse(fs.readFileSync(path.join(SKY_ROOT, DEV, 'sky.json'), 'utf8'));
    assert.deepEqual(s.clouds.map((c) => c.src), about.clouds.map((c) => `sky/${DEV}/${c.src}`));
    assert.ok(s.clouds.every((c) => c.alt === ''), 'empty alternative texts');
    assert.equal(s.sky, true);
    assert.ok(s.mask.includes(`sky/${DEV}/mask.png`) && s.webkitMask.includes('mask.png'));
    const placed = await page.evaluate(() => {
      const layer = document.getElementById('clouds');
      const width = parseFloat(getComputedStyle(layer).width);
      return [...layer.querySelectorAll('img')].map((c) => ({
        width: parseFloat(getComputedStyle(c).width) / width * 100,
        top: parseFloat(getComputedStyle(c).top) / parseFloat(getComputedStyle(layer).height) *
            100,
        events: getComputedStyle(layer).pointerEvents,
      }));
    });
    placed.forEach((p, i) => {
      assert.ok(Math.abs(p.width - about.clouds[i].width) < 0.01, `cloud ${i} width`);
      assert.ok(Math.abs(p.top - about.clouds[i].top) < 0.01, `cloud ${i} top`);
      assert.equal(p.events, 'none');
    });
  });
});

test('no sky, a bad hash or no world give no clouds and no mask', async (t) => {
  if (NO_MEDIA) return t.skip(NO_MEDIA);
  const cases = [
    {name: 'a poster without a sky (the page document answers)', poster: OTHER, fetched: true},
    {name: 'a sky not found', poster: OTHER, fetched: true, status: 404},
    {name: 'an upper-case hash', poster: DEV && DEV.toUpperCase(), any: true},
    {name: 'a short hash', poster: DEV && DEV.slice(1), any: true},
    {name: 'no world', world: false},
  ];
  for (const c of cases) {
    await withPage({view: view({video: V_PLAIN}), art: artServer(), init: MONITOR},
                   async ({page, host, origin}) => {
      await untilClouds(page);
      await untilSource(page);
      const asked = [];
      page.on('request', (r) => asked.push(new URL(r.url()).pathname));
      // Every sky folder answers with the development sky, so only the hash's check keeps
      // a bad one out.
      if (c.any || c.status) {
        await page.route(`${origin}/sky/**`, (route) => {
          if (c.status) return route.fulfill({status: c.status, body: ''});
          const file = new URL(route.request().url()).pathname.split('/').pop();
          return route.fulfill({status: 200, body: fs.readFileSync(path.join(SKY_ROOT, DEV, file))});
        });
      }
      const before = await settled(page);
      await host.emit(view({poster: c.poster, video: V_PLAIN, world: c.world !== false}));
      if (c.fetched) await untilSettled(page, before + 1);
      const s = await state(page);
      assert.deepEqual(s.clouds, [], `${c.name}: no clouds`);
      assert.equal(s.mask, '', `${c.name}: no mask`);
      assert.equal(s.sky, false, `${c.name}: no sky`);
      assert.ok(!asked.some((p) => p.startsWith('/sky/') && !p.includes(OTHER)),
                `${c.name}: nothing asked for (${asked.join(', ')})`);
      if (c.world === false) {
        assert.equal(s.src, '', 'no world: no video');
        assert.equal(s.on, false);
      } else {
        assert.ok(s.src.startsWith('blob:'), `${c.name}: the video stays`);
      }
    });
  }
});

test('without container units the scene and every cloud stand at the same places',
     async () => {
  const places = async (options) => {
    let found;
    await withPage({view: view({world: false}), art: artServer(), ...options},
                   async ({page, host}) => {
      await page.emulateMedia({reducedMotion: 'reduce'});
      await host.emit(view());
      await untilClouds(page);
      await page.waitForFunction(() =>
        [...document.querySelectorAll('#clouds img')].every((c) => c.complete && c.naturalWidth));
      found = await page.evaluate(() => {
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return [r.left, r.top, r.width, r.height];
        };
        const clouds = [...document.querySelectorAll('#clouds img')];
        return {scene: box(document.querySelector('.bg .scene')), clouds: clouds.map(box),
                widths: clouds.map((c) => c.style.width)};
      });
    });
    return found;
  };
  const sheet = fs.readFileSync(path.join(UI, 'screens/bg.css'), 'utf8');
  assert.ok(sheet.includes('@supports (width: 1cqw)'));
  const withUnits = await places({});
  const without = await places({
    extra: {
      '/screens/bg.css': sheet.replaceAll('@supports (width: 1cqw)', '@supports (width: 1qqq)'),
    },
    init: `{ const supports = CSS.supports.bind(CSS);
             CSS.supports = (...a) => !a.join(' ').includes('cq') && supports(...a); }`,
  });
  assert.ok(withUnits.widths.every((w) => w.endsWith('cqw')));
  assert.ok(without.widths.every((w) => w.endsWith('px')));
  const near = (a, b, what) => a.forEach((v, i) =>
    assert.ok(Math.abs(v - b[i]) <= 1, `${what}: ${a} against ${b}`));
  near(withUnits.scene, without.scene, 'the scene');
  // The fixed window's scene: 1416.296 × 800, anchored at 58 % / 50 %, then scaled by 1.03.
  near(withUnits.scene, [1280 * 0.58 - 1416.296 * 0.58 - 1416.296 * 0.015, -12,
                         1416.296 * 1.03, 824], 'the scene\'s place');
  withUnits.clouds.forEach((c, i) => near(c, without.clouds[i], `cloud ${i}`));
});

test('the background is hidden from assistive technology and passes the page check',
     async () => {
  const video = DEV_VIDEO ? V_DEV : V_LOOP;
  await withPage({view: view({video}), art: artServer()}, async (session) => {
    const {page} = session;
    await untilClouds(page);
    await page.waitForFunction(() => !document.getElementById('poster').hidden);
    if (VIDEOS[video] && !(await seamlessReason(page))) await untilOn(page);
    const hidden = await page.evaluate(() =>
      ['bg', 'poster', 'bg-video', 'clouds'].map((id) =>
        document.getElementById(id).closest('[aria-hidden="true"]') !== null));
    assert.deepEqual(hidden, [true, true, true, true]);
    await checkPage(session, 'bg-main-clouds');
    await page.emulateMedia({reducedMotion: 'reduce'});
    await checkPage(session, 'bg-main-reduced-motion');
  });
});
