// The living background: the video laid lap after lap on one timeline (or played as a plain
// repeat), the drifting sky of the development edition's poster, standing still, and answers
// that arrive after the world has changed.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {checkPage, fixture, PAGE_BUILD, UI, withPage} from './harness.mjs';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const buildDir = path.resolve(here, '../../build/dev');
export const MEDIA = process.env.ORTEG_PAGE_MEDIA || path.join(buildDir, 'app/page_test/media');
export const DEV_ART = process.env.ORTEG_DEV_ART || path.join(buildDir, 'app/dev-art');

export const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file) : null);
export const LOOP = read(path.join(MEDIA, 'loop.mp4'));  // one second in two fragments
export const PLAIN = read(path.join(MEDIA, 'plain.mp4'));  // the same without fragments
export const POSTER = read(path.join(DEV_ART, 'poster.png'));
export const DEV_VIDEO = read(path.join(DEV_ART, 'video.mp4'));
export const NO_MEDIA = LOOP && PLAIN ? null :
    `the test videos are missing from ${MEDIA} (ffmpeg was not found at build time)`;

// The loop file with the size of its second box (the `moov`) set below 8.
export function withSmallBox(bytes) {
  const copy = Buffer.from(bytes);
  copy.writeUInt32BE(4, copy.readUInt32BE(0));
  return copy;
}

// The sky the build drew, in the folder named by its poster's hash.
export const SKY_ROOT = path.join(PAGE_BUILD, 'sky');
export const DEV = POSTER ? crypto.createHash('sha256').update(POSTER).digest('hex') : 'none';
export const OTHER = 'e'.repeat(64);  // a poster without a sky

export const hash = (c) => c.repeat(64);
export const V_LOOP = hash('1');
export const V_PLAIN = hash('2');
export const V_SMALL = hash('3');
export const V_DEV = hash('4');
export const VIDEOS = {
  [V_LOOP]: LOOP, [V_PLAIN]: PLAIN, [V_SMALL]: LOOP && withSmallBox(LOOP), [V_DEV]: DEV_VIDEO,
};

// The `art` answers: the videos above, the development poster, and late answers held by gates.
export function artServer() {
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
// success, a failure, a body read to its end or refused), and records every seek.
export const MONITOR = `(() => {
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
  document.addEventListener('seeking', () => { window.__seeks += 1; }, true);
  window.__hidden = false;
  Object.defineProperty(document, 'hidden', {get: () => window.__hidden});
})();`;

let seq = 5000;
export function view({poster = DEV, video = null, still = false, world = true} = {}) {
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

export const settled = (page) => page.evaluate(() => window.__settled);
export const untilSettled = (page, count) =>
  page.waitForFunction((n) => window.__settled >= n, count);

// The background as drawn.
export const state = (page) => page.evaluate(() => {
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

export const untilClouds = (page) =>
  page.waitForFunction(() => document.querySelectorAll('#clouds img').length === 13);
export const untilSource = (page) =>
  page.waitForFunction(() => (document.getElementById('bg-video').getAttribute('src') || '')
      .startsWith('blob:'));
export const untilOn = (page) =>
  page.waitForFunction(() => document.getElementById('bg-video').classList.contains('is-on'),
                       null, {timeout: 30000});

// Whether the browser can lay the loop seamlessly; when not, the video checks are skipped and
// say why.
export async function seamlessReason(page) {
  const ok = await page.evaluate(() => typeof MediaSource === 'function' &&
      MediaSource.isTypeSupported('video/mp4; codecs="avc1.640028"'));
  return ok ? null : 'this Chromium reports H.264 (avc1.640028) unsupported for media sources';
}

export const REASONS = [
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

export const allPaused = (page) => page.waitForFunction(() => {
  const a = [...document.querySelectorAll('#clouds img')].flatMap((c) => c.getAnimations());
  return a.length === 13 && a.every((x) => x.playState === 'paused') &&
      document.getElementById('bg-video').paused;
});
export const allRunning = (page, video) => page.waitForFunction((v) => {
  const a = [...document.querySelectorAll('#clouds img')].flatMap((c) => c.getAnimations());
  return a.length === 13 && a.every((x) => x.playState === 'running') &&
      (!v || !document.getElementById('bg-video').paused);
}, video);
