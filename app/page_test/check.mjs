// The shared page check, run by the page's tests on every state they draw:
//   - a 1280 × 800 screenshot kept as a PNG under the build folder (page-shots/), path printed;
//   - axe-core: no serious or critical violation;
//   - the policy: no violation reported, no script error;
//   - spill: no page scroll, no visible element outside the window, no text outside its box
//     unless that box clips it on purpose;
//   - reduced motion: with the preference set, nothing moves on its own;
//   - the world's sign: its lines' masks cut nothing but their clear band (the marks above and
//     below Cyrillic letters are whole).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import path from 'node:path';
import zlib from 'node:zlib';

const require = createRequire(import.meta.url);
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

export const WIDTH = 1280;
export const HEIGHT = 800;

export function shotsFolder() {
  const folder = process.env.ORTEG_PAGE_SHOTS ||
      path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/dev/page-shots');
  fs.mkdirSync(folder, {recursive: true});
  return folder;
}

// Keeps a screenshot of the window as <name>.png and prints where; `zoom` is the page's zoom,
// whose window is that part of the 1280 × 800 view (0.75: the window on a 1024 × 600 screen).
export async function screenshot(page, name, zoom = 1) {
  const file = path.join(shotsFolder(), `${name.replace(/[^A-Za-z0-9_.-]/g, '_')}.png`);
  await page.screenshot({path: file,
                         clip: {x: 0, y: 0, width: WIDTH * zoom, height: HEIGHT * zoom}});
  console.log(`page shot: ${file}`);
  return file;
}

// The axe-core violations of `impacts` on the page as it stands.
export async function axeViolations(page, impacts = ['serious', 'critical']) {
  const loaded = await page.evaluate(() => typeof window.axe === 'object');
  if (!loaded) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {resultTypes: ['violations']});
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => n.target.join(' ')),
    }));
  });
  return violations.filter((v) => impacts.includes(v.impact));
}

export async function violations(page) {
  return page.evaluate(() => [...window.__violations]);
}

// Everything that lies outside its region, as readable lines.
export async function spills(page) {
  return page.evaluate(([width, height]) => {
    const out = [];
    const root = document.scrollingElement || document.documentElement;
    if (root.scrollWidth > width || root.scrollHeight > height) {
      out.push(`the page scrolls: ${root.scrollWidth} × ${root.scrollHeight}`);
    }
    const name = (el) => el.id ? `#${el.id}` :
        `${el.tagName.toLowerCase()}${el.classList.length ? '.' + [...el.classList].join('.') : ''}`;
    const visible = (el) => {
      if (el.closest('[aria-hidden="true"]')) return false;  // shading and pictures
      const style = getComputedStyle(el);
      if (style.visibility === 'hidden' || style.display === 'contents') return false;
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    };
    // The ancestor inside the window that clips what leaves it, if any. The window's own frame
    // clips too, but leaving the window is never on purpose.
    const frame = document.getElementById('win');
    const clippedBy = (el) => {
      for (let a = el.parentElement; a && a !== frame && a !== document.body;
           a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX !== 'visible' || s.overflowY !== 'visible') return a;
      }
      return null;
    };
    const slack = 1;
    for (const el of document.body.querySelectorAll('*')) {
      if (!visible(el)) continue;
      const r = el.getBoundingClientRect();
      const clip = clippedBy(el);
      const box = clip ? clip.getBoundingClientRect() :
          {left: 0, top: 0, right: width, bottom: height};
      const outside = r.left < box.left - slack || r.top < box.top - slack ||
          r.right > box.right + slack || r.bottom > box.bottom + slack;
      // Inside a clipping box, leaving it is hidden on purpose (a scrolling list, an ellipsis);
      // only the window itself must hold everything.
      if (!clip && outside) {
        out.push(`${name(el)} leaves the window: ${Math.round(r.left)},${Math.round(r.top)} ` +
                 `${Math.round(r.width)} × ${Math.round(r.height)}`);
      }
      // Text that runs out of its own box, where that box does not clip it.
      const style = getComputedStyle(el);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') {
        for (const node of el.childNodes) {
          if (node.nodeType !== Node.TEXT_NODE || !node.data.trim()) continue;
          const range = document.createRange();
          range.selectNodeContents(node);
          const t = range.getBoundingClientRect();
          if (t.width === 0) continue;
          if (t.left < r.left - slack || t.right > r.right + slack ||
              t.top < r.top - slack || t.bottom > r.bottom + slack) {
            out.push(`the text of ${name(el)} leaves its box: "${node.data.slice(0, 40)}"`);
          }
        }
      }
    }
    return out;
  }, [WIDTH, HEIGHT]);
}

// Animations still running on their own under the reduced-motion preference. A transition
// that began before the switch keeps the length it began with, so only what runs after it
// and did not run before counts as the page's answer to the preference.
export async function movingWithReducedMotion(page) {
  // Asking for the animations brings the style up to date: pending transitions are in it.
  await page.evaluate(() => {
    window.__transitionsBefore =
        new Set(document.getAnimations().filter((a) => a instanceof CSSTransition));
  });
  await page.emulateMedia({reducedMotion: 'reduce'});
  try {
    return await page.evaluate(async () => {
      const before = window.__transitionsBefore;
      delete window.__transitionsBefore;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return document.getAnimations()
          .filter((a) => a.playState === 'running' && !before.has(a))
          .filter((a) => {
            const timing = a.effect ? a.effect.getComputedTiming() : {};
            return timing.iterations === Infinity || timing.activeDuration > 100;
          })
          .map((a) => {
            const target = a.effect && a.effect.target;
            return `${a.animationName || a.transitionProperty || 'animation'} on ` +
                   `${target ? target.id || target.className || target.tagName : '?'}`;
          });
    });
  } finally {
    await page.emulateMedia({reducedMotion: null});
  }
}

// A PNG as the browser's screenshots write it (8 bits, RGB or RGBA, not interlaced), decoded
// to {width, height, channels, data} with one byte per channel.
export function decodePng(bytes) {
  assert.equal(bytes.toString('latin1', 1, 4), 'PNG', 'not a PNG');
  let width = 0, height = 0, channels = 0;
  const parts = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'PNG bit depth');
      assert.equal(data[12], 0, 'interlaced PNG');
      channels = {2: 3, 6: 4}[data[9]];
      assert.ok(channels, `PNG colour type ${data[9]}`);
    } else if (type === 'IDAT') {
      parts.push(data);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(parts));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = (row[x] + add) & 0xff;
    }
  }
  return {width, height, channels, data: out};
}

// The signs this file's checks found whole, by everything their drawing follows from (below).
const wholeSigns = new Set();
// The computed properties by which an ancestor changes how its descendants paint, and those of
// the root and the body that paint the page's ground.
const SIGN_EFFECTS = new RegExp('^(opacity|filter|backdrop-filter|transform|translate|rotate|' +
                                'scale|perspective|mask|-webkit-mask|clip|overflow-[xy]$|' +
                                'overflow-clip|contain$|content-visibility|mix-blend-mode|' +
                                'isolation|zoom)');
const SIGN_GROUND = /^(background|border|box-shadow|outline|color-scheme)/;

// What the world's sign loses to its lines' masks outside their clear bands, as readable lines
// (none is right). The sign is drawn alone over the page's ground, once as it is and once with
// its masks taken off; a pixel that differs outside every line's band is ink the mask cut: the
// breve of Й, the dots of Ё, the tail of Щ. Nothing when the sign is not shown.
//
// Most of a file's states show the same world's sign in the same place, and each drawing costs
// two frames of the window: a sign whose drawing follows from the same things as one already
// found whole is whole again, and is not drawn anew. Drawn alone, it follows from its own
// markup, the computed styles of its elements and their pseudo-elements and the boxes they lie
// in; from what each ancestor does to its descendants' painting (opacity, filters, transforms,
// masks and clips, blending), with the ancestor's box where such an effect depends on it; from
// the page's ground (the root's and the body's backgrounds and borders); and from the fonts, the
// scale and the window. Nothing else of the ancestors counts: they are hidden while the sign is
// drawn, and the states of a screen change them all the time (a panel's size, a button's
// colour, a custom property inherited by everything). Custom properties count only through the
// values they give, which the computed styles hold. A sign that moves (an animation on it or
// above it) is always drawn.
export async function cutInk(page) {
  const layout = await page.evaluate(([effects, grounds]) => {
    const EFFECTS = new RegExp(effects);
    const GROUND = new RegExp(grounds);
    const logo = document.getElementById('logo');
    if (!logo || !logo.checkVisibility()) return null;
    const own = [logo, ...logo.querySelectorAll('*')];
    const ancestors = [];
    for (let a = logo.parentElement; a; a = a.parentElement) ancestors.push(a);
    const moving = [...own, ...ancestors]
        .some((el) => el.getAnimations().some((x) => x.playState === 'running'));
    // The computed properties of `style` whose names `wanted` takes, as one text.
    const text = (style, wanted) => [...style].filter(wanted)
        .map((p) => `${p}:${style.getPropertyValue(p)}`).join(';');
    const standard = (p) => !p.startsWith('--');
    const boxes = (el) => [...el.getClientRects()].map((r) => [r.x, r.y, r.width, r.height]);
    // What an ancestor does to the painting of everything inside it, and whether such an effect
    // is at work: then its box counts too (a clip, a mask, a transform's origin).
    const effect = (p) => EFFECTS.test(p);
    const boxed = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible' ||
        s.clipPath !== 'none' || s.clip !== 'auto' || s.maskImage !== 'none' ||
        s.webkitMaskImage !== 'none' || s.filter !== 'none' || s.backdropFilter !== 'none' ||
        s.transform !== 'none' || s.translate !== 'none' || s.rotate !== 'none' ||
        s.scale !== 'none' || s.perspective !== 'none' || /paint|strict|content/.test(s.contain);
    const ground = (p) => GROUND.test(p);
    const key = moving ? null : JSON.stringify({
      markup: logo.outerHTML,
      own: own.map((el) => [
        text(getComputedStyle(el), standard),
        ...['::before', '::after', '::first-line', '::first-letter', '::marker']
            .map((pseudo) => text(getComputedStyle(el, pseudo), standard)),
        boxes(el),
      ]),
      ancestors: ancestors.map((el) => {
        const s = getComputedStyle(el);
        return [text(s, effect), boxed(s) ? boxes(el) : null];
      }),
      ground: [document.documentElement, document.body]
          .map((el) => el && text(getComputedStyle(el), ground)),
      fonts: [document.fonts.status,
              ...[...document.fonts].map((f) => `${f.family} ${f.weight} ${f.style} ${f.status}`)],
      scale: devicePixelRatio,
      window: [innerWidth, innerHeight],
    });
    const lines = [...logo.querySelectorAll('.l1, .l2')].filter((el) => el.checkVisibility())
        .map((el) => {
          // The band lies at 47 % to 52.5 % of the line's own height: the content box.
          const r = el.getBoundingClientRect();
          const s = getComputedStyle(el);
          const top = r.top + parseFloat(s.paddingTop) + parseFloat(s.borderTopWidth);
          const bottom = r.bottom - parseFloat(s.paddingBottom) - parseFloat(s.borderBottomWidth);
          return {text: el.textContent, from: top + (bottom - top) * .47,
                  to: top + (bottom - top) * .525};
        });
    const r = logo.getBoundingClientRect();
    const margin = parseFloat(getComputedStyle(logo).fontSize) * .6;
    const x = Math.max(0, Math.floor(r.left - margin));
    const y = Math.max(0, Math.floor(r.top - margin));
    const clip = {x, y, width: Math.min(innerWidth, Math.ceil(r.right + margin)) - x,
                  height: Math.min(innerHeight, Math.ceil(r.bottom + margin)) - y};
    return {lines, clip, key};
  }, [SIGN_EFFECTS.source, SIGN_GROUND.source]);
  if (!layout) return [];
  const key = layout.key === null ? null :
      crypto.createHash('sha256').update(layout.key).digest('hex');
  if (key !== null && wholeSigns.has(key)) return [];
  // Sheets of the test's own, adopted through the object model (the page's policy refuses
  // inline styles) and removed afterwards.
  const adopt = (css) => page.evaluate((text) => {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(text);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    return document.adoptedStyleSheets.length - 1;
  }, css);
  const drop = (count) => page.evaluate((n) => {
    document.adoptedStyleSheets = document.adoptedStyleSheets.slice(0, n);
  }, count);
  const before = await page.evaluate(() => document.adoptedStyleSheets.length);
  let masked = null;
  let bare = null;
  try {
    await adopt('body * { visibility: hidden !important; transition: none !important; }\n' +
                '#logo, #logo * { visibility: visible !important; }');
    masked = decodePng(await page.screenshot({clip: layout.clip}));
    await adopt('#logo * { -webkit-mask-image: none !important; mask-image: none !important; }');
    bare = decodePng(await page.screenshot({clip: layout.clip}));
  } finally {
    await drop(before);
  }
  const slack = 1.5;  // anti-aliased rows at the band's edges
  const inBand = (y) => layout.lines.some((l) => y >= l.from - slack && y <= l.to + slack);
  const cut = new Map();  // row → pixels
  const {width, height, channels} = masked;
  for (let y = 0; y < height; ++y) {
    if (inBand(layout.clip.y + y + .5)) continue;
    for (let x = 0; x < width; ++x) {
      const at = (y * width + x) * channels;
      let diff = 0;
      for (let c = 0; c < 3; ++c) {
        diff = Math.max(diff, Math.abs(masked.data[at + c] - bare.data[at + c]));
      }
      if (diff > 24) cut.set(y, (cut.get(y) || 0) + 1);
    }
  }
  if (cut.size === 0) {
    if (key !== null) wholeSigns.add(key);
    return [];
  }
  const rows = [...cut.keys()].map((y) => y + layout.clip.y);
  const pixels = [...cut.values()].reduce((a, b) => a + b, 0);
  return [`the sign's masks cut ${pixels} px of ink outside the band, rows ` +
          `${Math.min(...rows)}–${Math.max(...rows)} (lines at ` +
          `${layout.lines.map((l) => `${Math.round(l.from)}: "${l.text}"`).join(', ')})`];
}

// The whole check; `name` names the screenshot. `skip` may hold 'axe', 'spill' or 'motion'
// for a state that a test shows on purpose in an unfinished form.
export async function checkPage(session, name, {skip = []} = {}) {
  const {page} = session;
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await screenshot(page, name);
  assert.deepEqual(await violations(page), [], `${name}: the policy reported violations`);
  assert.deepEqual(session.errors, [], `${name}: the page reported errors`);
  if (!skip.includes('axe')) {
    assert.deepEqual(await axeViolations(page), [], `${name}: axe-core found violations`);
  }
  if (!skip.includes('spill')) assert.deepEqual(await spills(page), [], `${name}: spills`);
  if (!skip.includes('motion')) {
    assert.deepEqual(await movingWithReducedMotion(page), [],
                     `${name}: moves under reduced motion`);
  }
  assert.deepEqual(await cutInk(page), [], `${name}: letters of the world's sign are cut`);
}

// What a hostile fixture did to the page, as readable lines: elements its markup would have
// made, a script of it that ran, and shown texts that did not read back whole. `given` is the
// fixture's list of hostile texts (fixtures.json); each carries its own number as #n#. Hidden
// texts are left alone: a part the view dropped may keep the texts of an earlier view.
export async function hostileFindings(page, given) {
  return page.evaluate((texts) => {
    const out = [];
    const made = document.querySelectorAll(
        '.hostile, [id^="hostile-"], img[src="x"], script:not([src]), [onerror], [onload]');
    for (const el of made) out.push(`an element was made: <${el.tagName.toLowerCase()}>`);
    if (window.__pwned !== undefined) out.push(`a script ran: ${window.__pwned}`);
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.parentElement.checkVisibility()) continue;
      for (const [, n] of node.data.matchAll(/#(\d+)#/g)) {
        if (!node.data.includes(texts[Number(n)])) {
          out.push(`text ${n} does not read back: "${node.data.slice(0, 60)}"`);
        }
      }
    }
    return out;
  }, given);
}
