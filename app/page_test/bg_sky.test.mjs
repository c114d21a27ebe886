// The living background: the video laid lap after lap on one timeline (or played as a plain
// repeat), the drifting sky of the development edition's poster, standing still, and answers
// that arrive after the world has changed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {decodePng} from './check.mjs';
import {UI, checkPage, withPage} from './harness.mjs';
import {DEV_VIDEO, NO_MEDIA, POSTER, SKY_ROOT, DEV, OTHER, hash, V_LOOP, V_PLAIN, V_DEV, VIDEOS, artServer, MONITOR, view, settled, untilSettled, state, untilClouds, untilSource, untilOn, seamlessReason} from './bg.mjs';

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
      const scene = document.querySelector('.sky .scene').getBoundingClientRect().height;
      return [...layer.querySelectorAll('img')].map((c) => ({
        width: parseFloat(getComputedStyle(c).width) / width * 100,
        top: parseFloat(getComputedStyle(c).top) / scene * 100,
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

// The cloud layer is cut to the band its mask lets clouds show in: its pixels must be those of
// the layer over the whole scene, and the lower part of the scene must lie outside it.
test('the sky cut to its mask\'s band draws what the whole layer draws', async () => {
  await withPage({view: view({world: false}), art: artServer()}, async ({page, host}) => {
    await page.emulateMedia({reducedMotion: 'reduce'});
    await host.emit(view());
    await untilClouds(page);
    // Only the poster and the clouds are compared: the shading's picture and the panels' frosted
    // copy come a while after the first view, and a busy machine may take the first shot before.
    await page.evaluate(() => {
      for (const el of document.querySelectorAll('.front > :not(.sky), .sky .shade')) {
        el.style.setProperty('visibility', 'hidden', 'important');
      }
    });
    await page.waitForFunction(() => {
      const poster = document.getElementById('poster');
      const clouds = [...document.querySelectorAll('#clouds img')];
      return !poster.hidden && poster.complete && poster.naturalWidth &&
          clouds.every((c) => c.complete && c.naturalWidth) &&
          document.getElementById('clouds').style.getPropertyValue('--band') !== '';
    });
    const frames = () => page.evaluate(() => new Promise((done) =>
      requestAnimationFrame(() => requestAnimationFrame(done))));
    const geometry = () => page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const scene = box(document.querySelector('.sky .scene'));
      const layer = document.getElementById('clouds');
      return {band: Number(layer.style.getPropertyValue('--band')),
              layer: box(layer).height / scene.height,
              lowest: Math.max(...[...layer.querySelectorAll('img')]
                  .map((c) => (box(c).bottom - scene.top) / scene.height))};
    });
    await frames();
    const cut = await geometry();
    const cutShot = decodePng(await page.screenshot());
    await page.evaluate(() => document.getElementById('clouds').style.setProperty('--band', '1'));
    await frames();
    const whole = await geometry();
    const wholeShot = decodePng(await page.screenshot());
    // The development sky's mask is transparent below about 56 % of the scene.
    assert.ok(cut.band > 0.4 && cut.band < 0.65, `band ${cut.band}`);
    assert.ok(Math.abs(cut.layer - cut.band) < 0.001, `layer ${cut.layer} of the scene`);
    assert.ok(cut.lowest < cut.band, `the lowest cloud ends at ${cut.lowest}`);
    assert.equal(whole.layer, 1);
    assert.deepEqual([cut.lowest, cutShot.width, cutShot.height],
                     [whole.lowest, wholeShot.width, wholeShot.height]);
    // The two mask pictures are resampled over areas of different sizes, which moves a level
    // here and there along the edges of the roofs; a cloud out of place moves whole edges.
    let differ = 0;
    let most = 0;
    for (let at = 0; at < cutShot.data.length; at += 1) {
      const by = Math.abs(cutShot.data[at] - wholeShot.data[at]);
      if (by > 1) differ += 1;
      most = Math.max(most, by);
    }
    assert.ok(differ < 2000 && most <= 32, `${differ} values differ, by ${most} at most`);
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

test('without container units both scenes, every cloud and the shading stand where they stood',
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
        return {scene: box(document.querySelector('.bg .scene')),
                sky: box(document.querySelector('.sky .scene')), clouds: clouds.map(box),
                shade: box(document.querySelector('.sky .shade')),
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
  // The clouds' scene lies on the poster's, so each cloud stands on the picture where it was
  // drawn for it.
  for (const found of [withUnits, without]) {
    found.sky.forEach((v, i) => assert.ok(Math.abs(v - found.scene[i]) < 0.02,
        `the sky's scene at ${found.sky}, the poster's at ${found.scene}`));
  }
  withUnits.clouds.forEach((c, i) => near(c, without.clouds[i], `cloud ${i}`));
  // The shading lies over the window, whatever the scene's offset.
  near(withUnits.shade, [0, 0, 1280, 800], 'the shading');
  near(without.shade, [0, 0, 1280, 800], 'the shading without units');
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

// The panels at rest show the poster through a still blurred copy rather than a live backdrop
// filter: the copy must be there, blurred, and lie exactly where the scene lies.
test('the news and sign-in panels show a still frosted copy of the poster where the scene lies',
     async (t) => {
  if (!POSTER) return t.skip('no development poster');
  await withPage({view: view(), art: artServer()}, async ({page}) => {
    await page.waitForFunction(() =>
      getComputedStyle(document.getElementById('win')).getPropertyValue('--frost')
          .includes('data:image/jpeg'));
    const found = await page.evaluate(async (dev) => {
      const win = document.getElementById('win');
      const address = getComputedStyle(win).getPropertyValue('--frost').trim()
          .replace(/^url\("?/, '').replace(/"?\)$/, '');
      // The mean difference of neighbouring pixels: small where the picture is blurred.
      const roughness = (source, width, height) => {
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d');
        context.drawImage(source, 0, 0, width, height);
        const data = context.getImageData(0, 0, width, height).data;
        let sum = 0;
        for (let i = 4; i < data.length; i += 4) {
          for (let c = 0; c < 3; ++c) sum += Math.abs(data[i + c] - data[i - 4 + c]);
        }
        return sum / data.length;
      };
      const copy = new Image();
      copy.src = address;
      await copy.decode();
      const poster =
          await createImageBitmap(await (await fetch(window.shell.address(dev, 'art'))).blob());
      const scene = document.querySelector('.bg .scene').getBoundingClientRect();
      const panels = ['news', 'auth'].map((id) => {
        const element = document.getElementById(id);
        const before = getComputedStyle(element, '::before');
        return {
          id,
          backdrop: getComputedStyle(element).backdropFilter,
          image: before.backgroundImage.split(', ').pop(),
          position: before.backgroundPosition.split(', ').pop(),
          size: before.backgroundSize.split(', ').pop(),
          attachment: before.backgroundAttachment.split(', ').pop(),
        };
      });
      return {
        size: [copy.naturalWidth, copy.naturalHeight],
        posterSize: [poster.width, poster.height],
        blurred: roughness(copy, copy.naturalWidth, copy.naturalHeight),
        sharp: roughness(poster, copy.naturalWidth, copy.naturalHeight),
        scene: [scene.left, scene.top, scene.width, scene.height],
        panels,
      };
    }, DEV);
    assert.deepEqual(found.size, found.posterSize.map((n) => Math.round(n / 4)));
    assert.ok(found.blurred < found.sharp / 2,
              `the copy is blurred: roughness ${found.blurred} against ${found.sharp}`);
    for (const panel of found.panels) {
      assert.equal(panel.backdrop, 'none', `${panel.id}: no live backdrop filter`);
      assert.ok(panel.image.startsWith('url("data:image/jpeg'), `${panel.id}: ${panel.image}`);
      assert.equal(panel.attachment, 'fixed', panel.id);
      const [x, y] = panel.position.split(' ').map(parseFloat);
      const [w, h] = panel.size.split(' ').map(parseFloat);
      [x, y, w, h].forEach((v, i) => assert.ok(Math.abs(v - found.scene[i]) <= 0.5,
          `${panel.id}: the copy at ${[x, y, w, h]}, the scene at ${found.scene}`));
    }
  });
});

test('the frosted copy follows the world: its poster\'s, none without one or for a failed one',
     async (t) => {
  if (!POSTER) return t.skip('no development poster');
  const broken = 'ab'.repeat(32);
  const frost = (page) => page.evaluate(() =>
    getComputedStyle(document.getElementById('win')).getPropertyValue('--frost').trim());
  const until = (page, not = '') => page.waitForFunction((old) => {
    const now = getComputedStyle(document.getElementById('win')).getPropertyValue('--frost');
    return now.includes('data:image/jpeg') && now.trim() !== old;
  }, not);
  await withPage({view: view(), art: artServer()}, async ({page, host}) => {
    await page.route(`http://art.localhost/${broken}`, (route) => route.fulfill({status: 404}));
    await until(page);
    const first = await frost(page);
    // Another poster (the art scheme answers it with a test picture) gets a copy of its own.
    await host.emit(view({poster: OTHER}));
    await until(page, first);
    const cases = [
      {name: 'no world', view: {world: false}},
      {name: 'a poster that fails to load', view: {poster: broken}, failed: true},
      {name: 'an upper-case hash', view: {poster: DEV.toUpperCase()}},
    ];
    for (const c of cases) {
      await host.emit(view());
      await until(page);
      await host.emit(view(c.view));  // made now: a view older than the last one is dropped
      if (c.failed) {
        await page.waitForFunction(() => document.getElementById('poster').hidden &&
            document.getElementById('poster').complete);
      }
      assert.equal(await frost(page), '', `${c.name}: no frosted copy`);
    }
  });
});
