// The living background: the video laid lap after lap on one timeline (or played as a plain
// repeat), the drifting sky of the development edition's poster, standing still, and answers
// that arrive after the world has changed.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {checkPage, fixture, PAGE_BUILD, UI, withPage} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, '../../build/dev');
const MEDIA = process.env.ORTEG_PAGE_MEDIA || path.join(buildDir, 'app/page_test/media');
const DEV_ART = process.env.ORTEG_DEV_ART || path.join(buildDir, 'app/dev-art');

const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file) : null);
const LOOP = read(path.join(MEDIA, 'loop.mp4'));  // one second in two fragments
const PLAIN = read(path.join(MEDIA, 'plain.mp4'));  // the same without fragments
const POSTER = read(path.join(DEV_ART, 'poster.png'));
const DEV_VIDEO = read(path.join(DEV_ART, 'video.mp4'));
const NO_MEDIA = LOOP && PLAIN ? null :
    `the test videos are missing from ${MEDIA} (ffmpeg was not found at build time)`;

// The loop file with the size of its second box (the `moov`) set below 8.
function withSmallBox(bytes) {
  const copy = Buffer.from(bytes);
  copy.writeUInt32BE(4, copy.readUInt32BE(0));
  return copy;
}

// The sky the build drew, in the folder named by its poster's hash.
const SKY_ROOT = path.join(PAGE_BUILD, 'sky');
const DEV = POSTER ? crypto.createHash('sha256').update(POSTER).digest('hex') : 'none';
const OTHER = 'e'.repeat(64);  // a poster without a sky

const hash = (c) => c.repeat(64);
const V_LOOP = hash('1');
const V_PLAIN = hash('2');
const V_SMALL = hash('3');
const V_DEV = hash('4');
const VIDEOS = {
  [V_LOOP]: LOOP, [V_PLAIN]: PLAIN, [V_SMALL]: LOOP && withSmallBox(LOOP), [V_DEV]: DEV_VIDEO,
};

// The `art` answers: the videos above, the development poster, and late answers held by gates.
function artServer() {
  const gates = new Map();
  const serve = async (h) => {
    if (gates.has(h)) await gates.get(h).promise;
    if (VIDEOS[h]) return {type: 'video/mp4', body: VIDEOS[h]};
    if (h === DEV && POSTER) return {type: 'image/png', body: POSTER};
    return null;
  };
  serve.hold = (h) => {
    let open;
    const promise = new Promise((resolve) => { open = resolve; });
    gates.set(h, {promise, open});
  };
  serve.release = (h) => gates.get(h).open();
  return serve;
}

// Runs in the page first: counts the page's requests that have settled (an answer that is not a
// success, a failure, a body read to its end or refused), and records every seek and the most
// that was ever buffered behind the play position.
const MONITOR = `(() => {
  window.__settled = 0;
  const done = () => { window.__settled += 1; };
  const fetch = window.fetch;
  window.fetch = function (...args) {
    return fetch.apply(this, args).then((r) => { if (!r.ok) done(); return r; },
                                         (e) => { done(); throw e; });
  };
  for (const name of ['json', 'arrayBuffer']) {
    const read = Response.prototype[name];
    Response.prototype[name] = function () {
      return read.call(this).then((v) => { done(); return v; }, (e) => { done(); throw e; });
    };
  }
  window.__seeks = 0;
  window.__behind = 0;
  document.addEventListener('seeking', () => { window.__seeks += 1; }, true);
  document.addEventListener('timeupdate', (e) => {
    const v = e.target;
    if (v.buffered.length) {
      window.__behind = Math.max(window.__behind, v.currentTime - v.buffered.start(0));
    }
  }, true);
  window.__hidden = false;
  Object.defineProperty(document, 'hidden', {get: () => window.__hidden});
})();`;

let seq = 5000;
function view({poster = DEV, video = null, still = false, world = true} = {}) {
  const v = fixture('idle_news');
  v.seq = ++seq;
  v.still = still;
  if (world) {
    v.world.poster = poster;
    v.world.video = video;
  } else {
    v.world = null;
  }
  return v;
}

const settled = (page) => page.evaluate(() => window.__settled);
const untilSettled = (page, count) =>
  page.waitForFunction((n) => window.__settled >= n, count);

// The background as drawn.
const state = (page) => page.evaluate(() => {
  const video = document.getElementById('bg-video');
  const layer = document.getElementById('clouds');
  const clouds = [...layer.querySelectorAll('img')];
  const animations = clouds.flatMap((c) => c.getAnimations());
  return {
    src: video.getAttribute('src') || '',
    loop: video.loop,
    paused: video.paused,
    on: video.classList.contains('is-on'),
    time: video.currentTime,
    clouds: clouds.map((c) => ({src: c.getAttribute('src'), alt: c.getAttribute('alt')})),
    mask: layer.style.getPropertyValue('mask-image'),
    webkitMask: layer.style.getPropertyValue('-webkit-mask-image'),
    sky: layer.classList.contains('has-sky'),
    plays: animations.map((a) => a.playState),
    times: animations.map((a) => a.currentTime),
  };
});

const untilClouds = (page) =>
  page.waitForFunction(() => document.querySelectorAll('#clouds img').length === 13);
const untilSource = (page) =>
  page.waitForFunction(() => (document.getElementById('bg-video').getAttribute('src') || '')
      .startsWith('blob:'));
const untilOn = (page) =>
  page.waitForFunction(() => document.getElementById('bg-video').classList.contains('is-on'),
                       null, {timeout: 30000});

// Whether the browser can lay the loop seamlessly; when not, the video checks are skipped and
// say why.
async function seamlessReason(page) {
  const ok = await page.evaluate(() => typeof MediaSource === 'function' &&
      MediaSource.isTypeSupported('video/mp4; codecs="avc1.640028"'));
  return ok ? null : 'this Chromium reports H.264 (avc1.640028) unsupported for media sources';
}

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
      return {seeks: window.__seeks, behind: window.__behind, start: v.buffered.start(0),
              src: v.getAttribute('src'), loop: v.loop};
    });
    assert.equal(after.seeks, 0, 'playback never seeks');
    assert.equal(after.src, laid.src, 'the same source throughout');
    assert.equal(after.loop, false);
    assert.ok(after.behind <= 2.5 * lap, `at most about two laps behind (${after.behind} s)`);
    assert.ok(after.start > 0.5 * lap, `laps left behind are removed (from ${after.start} s)`);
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
const REASONS = [
  {name: 'the view holds it still',
   set: (page, host) => host.emit(view({video: V_LOOP, still: true})),
   clear: (page, host) => host.emit(view({video: V_LOOP, still: false}))},
  {name: 'reduced motion',
   set: (page) => page.emulateMedia({reducedMotion: 'reduce'}),
   clear: (page) => page.emulateMedia({reducedMotion: 'no-preference'})},
  {name: 'a hidden document',
   set: (page) => page.evaluate(() => {
     window.__hidden = true;
     document.dispatchEvent(new Event('visibilitychange'));
   }),
   clear: (page) => page.evaluate(() => {
     window.__hidden = false;
     document.dispatchEvent(new Event('visibilitychange'));
   })},
];

const allPaused = (page) => page.waitForFunction(() => {
  const a = [...document.querySelectorAll('#clouds img')].flatMap((c) => c.getAnimations());
  return a.length === 13 && a.every((x) => x.playState === 'paused') &&
      document.getElementById('bg-video').paused;
});
const allRunning = (page, video) => page.waitForFunction((v) => {
  const a = [...document.querySelectorAll('#clouds img')].flatMap((c) => c.getAnimations());
  return a.length === 13 && a.every((x) => x.playState === 'running') &&
      (!v || !document.getElementById('bg-video').paused);
}, video);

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
  const sheet = fs.readFileSync(path.join(UI, 'base.css'), 'utf8');
  assert.ok(sheet.includes('@supports (width: 1cqw)'));
  const withUnits = await places({});
  const without = await places({
    extra: {'/base.css': sheet.replaceAll('@supports (width: 1cqw)', '@supports (width: 1qqq)')},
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
