// The page's look: the fonts from the page's own files, the components of the gallery in each
// state, the motion rules, and the regions of the window on the fixtures that show them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {axeViolations, checkPage, cutInk, fixture, movingWithReducedMotion, UI, withPage}
  from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.resolve(here, '../..');
const read = (file) => fs.readFileSync(file, 'utf8');

// The gallery is served beside the page's own files for these tests only.
const GALLERY = {
  '/gallery.html': read(path.join(here, 'gallery/gallery.html')),
  '/gallery.css': read(path.join(here, 'gallery/gallery.css')),
};

function withGallery(body, options = {}) {
  return withPage({extra: GALLERY, path: '/gallery.html', wait: false, ...options},
                  async (session) => {
                    await session.page.evaluate(() => document.fonts.ready.then(() => undefined));
                    await body(session);
                  });
}

// Shows one part of the gallery.
async function part(page, name) {
  await page.evaluate((n) => {
    for (const el of document.querySelectorAll('.g-part')) el.hidden = el.dataset.part !== n;
  }, name);
}

// Waits until every transition has run its course.
const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));

const style = (page, selector, props) => page.evaluate(([s, p]) => {
  const computed = getComputedStyle(document.querySelector(s));
  return Object.fromEntries(p.map((k) => [k, computed.getPropertyValue(k)]));
}, [selector, props]);

test('each face loads from the page\'s own files and draws Latin and Cyrillic', async () => {
  await withGallery(async ({page, origin}) => {
    const result = await page.evaluate(async () => {
      const roles = {
        display: ['900 100px Tektur', 'condensed 700 100px Tektur'],
        ui: ['500 100px "JetBrains Mono"'],
        text: ['400 100px Onest'],
      };
      const width = (font, text) => {
        const c = document.createElement('canvas').getContext('2d');
        c.font = font;
        return c.measureText(text).width;
      };
      const out = [];
      for (const fonts of Object.values(roles)) {
        for (const font of fonts) {
          for (const sample of ['Quartz jumps', 'Съешь ещё мягких']) {
            await document.fonts.load(font, sample);
            const fallback = font.replace(/(Tektur|"JetBrains Mono"|Onest)$/, 'sans-serif');
            out.push({font, sample, loaded: document.fonts.check(font, sample),
                      own: width(font, sample), fallback: width(fallback, sample)});
          }
        }
      }
      // Tektur's cuts are picked by stretch: the condensed one is narrower.
      const span = (stretch) => {
        const el = document.createElement('span');
        el.textContent = 'ВЕСТЕРОС';
        Object.assign(el.style, {font: '900 100px Tektur', fontStretch: stretch,
                                 position: 'absolute', whiteSpace: 'nowrap'});
        document.body.append(el);
        const w = el.getBoundingClientRect().width;
        el.remove();
        return w;
      };
      const narrow = span('75%') < span('100%') * 0.9;
      const loaded = [...document.fonts].filter((f) => f.status === 'loaded')
          .map((f) => `${f.family} ${f.unicodeRange.slice(0, 12)}`);
      return {out, loaded, narrow};
    });
    for (const r of result.out) {
      assert.ok(r.loaded, `${r.font} is not loaded for "${r.sample}"`);
      assert.ok(Math.abs(r.own - r.fallback) > 1,
                `${r.font} draws "${r.sample}" as the fallback does (${r.own})`);
    }
    assert.ok(result.narrow, 'condensed Tektur is not narrower');
    // Latin and Cyrillic file of each family.
    assert.equal(result.loaded.length, 6, result.loaded.join(', '));
    const requested = await page.evaluate(() => performance.getEntriesByType('resource')
        .filter((e) => e.initiatorType === 'css' || e.name.endsWith('.ttf')).map((e) => e.name));
    const fonts = requested.filter((u) => u.endsWith('.ttf'));
    assert.equal(fonts.length, 6, fonts.join(', '));
    for (const url of fonts) assert.ok(url.startsWith(`${origin}/fonts/`), url);
  });
});

test('the sheets register each face with its package\'s unicode ranges', () => {
  const css = read(path.join(UI, 'base.css'));
  const packages = path.join(source, 'node_modules/@fontsource-variable');
  const families = {Tektur: 'tektur', 'JetBrains Mono': 'jetbrains-mono', Onest: 'onest'};
  const faces = [...css.matchAll(/@font-face\s*{([^}]*)}/g)].map(([, body]) => ({
    family: /font-family:\s*'([^']+)'/.exec(body)[1],
    src: /src:\s*url\(([^)]+)\)/.exec(body)[1],
    range: /unicode-range:\s*([^;]+);/.exec(body)[1].replace(/\s+/g, ''),
  }));
  assert.equal(faces.length, 6);
  for (const [family, pkg] of Object.entries(families)) {
    const ranges = JSON.parse(read(path.join(packages, pkg, 'unicode.json')));
    for (const subset of ['latin', 'cyrillic']) {
      const face = faces.find((f) => f.family === family && f.src.includes(`-${subset}.ttf`));
      assert.ok(face, `${family} ${subset}`);
      assert.equal(face.range, ranges[subset], `${family} ${subset}`);
    }
  }
});

test('the tokens hold their exact values', async () => {
  await withGallery(async ({page}) => {
    const tokens = await page.evaluate(() => {
      const s = getComputedStyle(document.documentElement);
      return Object.fromEntries(['--ink-0', '--ink-3', '--line', '--line-2', '--text', '--text-2',
        '--text-3', '--accent', '--accent-ink', '--ok', '--danger', '--danger-line', '--pad',
        '--ease-out'].map((t) => [t, s.getPropertyValue(t).trim()]));
    });
    assert.deepEqual(tokens, {
      '--ink-0': '#0b0d10', '--ink-3': '#20252d', '--line': 'rgba(236, 232, 224, 0.12)',
      '--line-2': 'rgba(236, 232, 224, 0.22)', '--text': '#f4efe6', '--text-2': '#b9b3aa',
      '--text-3': '#858079', '--accent': '#ffd21f', '--accent-ink': '#17130a',
      '--ok': '#67d391', '--danger': '#ff6a5c', '--danger-line': 'rgba(255, 106, 92, .55)',
      '--pad': '56px', '--ease-out': 'cubic-bezier(.215, .61, .355, 1)',
    });
  });
});

// WCAG contrast of two colours given as rgb() texts.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('text tokens read on their grounds', () => {
  const hex = (h) => `rgb(${parseInt(h.slice(1, 3), 16)}, ${parseInt(h.slice(3, 5), 16)}, ` +
                     `${parseInt(h.slice(5, 7), 16)})`;
  // Grounds: the window's ink, the glass panels over it, the selected segment.
  const cases = [
    ['#f4efe6', '#0b0d10', 7], ['#b9b3aa', '#0b0d10', 4.5], ['#858079', '#0b0d10', 4.5],
    ['#f4efe6', '#20252d', 7], ['#b9b3aa', '#20252d', 4.5],
    ['#17130a', '#ffd21f', 7], ['#ffd21f', '#0b0d10', 4.5], ['#67d391', '#0b0d10', 4.5],
    ['#ff6a5c', '#0b0d10', 4.5], ['#ddd6cb', '#0b0d10', 4.5], ['#cfc19a', '#0b0d10', 4.5],
  ];
  for (const [fg, bg, least] of cases) {
    const ratio = contrast(hex(fg), hex(bg));
    assert.ok(ratio >= least, `${fg} on ${bg}: ${ratio.toFixed(2)} < ${least}`);
  }
});

test('the gallery passes the shared check in each part', async () => {
  for (const name of ['buttons', 'forms', 'scene', 'hidden']) {
    await withGallery(async (session) => {
      await part(session.page, name);
      await checkPage(session, `gallery-${name}`);
    });
  }
  // The buttons under the Windows mark, in every pass: the window buttons show there as they
  // do in the frameless shell's page, so this picture is gallery-buttons' on purpose; it is
  // kept under a name of its own so that a rule for Windows alone would show in it.
  await withGallery(async (session) => {
    await part(session.page, 'buttons');
    await checkPage(session, 'gallery-windows', {});
  }, {os: 'windows'});
});

test('hidden beats every class that sets a display', async () => {
  await withGallery(async ({page}) => {
    await part(page, 'hidden');
    const shown = await page.evaluate(() => [...document.querySelectorAll('[id^="h-"]')]
        .filter((el) => getComputedStyle(el).display !== 'none').map((el) => el.id));
    assert.deepEqual(shown, []);
    const count = await page.evaluate(() => document.querySelectorAll('[id^="h-"]').length);
    assert.equal(count, 7);
  });
});

test('a field in error keeps its danger border and no glow, with and without focus', async () => {
  await withGallery(async ({page}) => {
    await part(page, 'forms');
    const box = async (id) => {
      await settled(page);
      return style(page, id, ['border-top-color', 'box-shadow']);
    };
    const danger = 'rgba(255, 106, 92, 0.55)';
    const idle = await box('#g-bad-box');
    assert.equal(idle['border-top-color'], danger);
    await page.focus('#g-bad');
    const focused = await box('#g-bad-box');
    assert.equal(focused['border-top-color'], danger);
    assert.deepEqual(focused, idle);
    assert.ok(!focused['box-shadow'].includes('255, 210, 31'), focused['box-shadow']);
    // Without an error, focus gives the accent border and glow.
    await page.focus('#g-field');
    const good = await box('#g-field-box');
    assert.equal(good['border-top-color'], 'rgb(255, 210, 31)');
    assert.match(good['box-shadow'], /rgba\(255, 210, 31, 0\.14\) 0px 0px 0px 3px/);
    const sign = await style(page, '#g-field-box > .i', ['color']);
    assert.equal(sign.color, 'rgb(255, 210, 31)');
  });
});

test('every focusable component shows the focus ring from the keyboard', async () => {
  const ring = (page) => page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return {id: ''};
    // A check box draws its ring on the visible box; a field on its box.
    const target = el.matches('.check > input') ? el.nextElementSibling :
        el.closest('.input') || el;
    const s = getComputedStyle(target);
    return {id: el.id || `${el.className} ${el.textContent.trim()}`, style: s.outlineStyle, width: s.outlineWidth,
            color: s.outlineColor, offset: s.outlineOffset, border: s.borderTopColor,
            field: target !== el && target.classList.contains('input')};
  });
  for (const name of ['buttons', 'forms', 'scene']) {
    await withGallery(async ({page}) => {
      await part(page, name);
      const seen = new Set();
      for (let i = 0; i < 40; ++i) {
        await page.keyboard.press('Tab');
        await settled(page);
        const r = await ring(page);
        if (r.id === '' || seen.has(r.id)) break;
        seen.add(r.id);
        if (r.field) {
          assert.ok(r.border === 'rgb(255, 210, 31)' || r.border === 'rgba(255, 106, 92, 0.55)',
                    `${r.id}: ${r.border}`);
          continue;
        }
        assert.equal(r.style, 'solid', `${r.id} has no ring`);
        assert.equal(r.width, '2px', r.id);
        assert.equal(r.color, 'rgb(255, 210, 31)', r.id);
        assert.ok(['3px', '2px', '-4px'].includes(r.offset), `${r.id}: offset ${r.offset}`);
      }
      assert.ok(seen.size >= 3, `${name}: only ${[...seen].join(', ')}`);
    });
  }
});

test('locked and disabled buttons show no hover effect; live ones do', async () => {
  await withGallery(async ({page}) => {
    await part(page, 'buttons');
    const props = ['transform', 'box-shadow', 'background-color', 'border-top-color'];
    const hovered = async (id) => {
      await page.mouse.move(5, 790);
      await page.waitForTimeout(10);
      const before = await style(page, id, props);
      await page.hover(id);
      await settled(page);
      const after = await style(page, id, props);
      const cursor = (await style(page, id, ['cursor'])).cursor;
      return {changed: JSON.stringify(before) !== JSON.stringify(after), cursor};
    };
    assert.deepEqual(await hovered('#g-locked'), {changed: false, cursor: 'not-allowed'});
    assert.equal((await hovered('#g-primary-disabled')).changed, false);
    assert.deepEqual(await hovered('#g-busy'), {changed: false, cursor: 'progress'});
    assert.equal((await hovered('#g-ghost-disabled')).changed, false);
    assert.deepEqual(await hovered('#g-quiet'), {changed: false, cursor: 'default'});
    assert.deepEqual(await hovered('#g-primary'), {changed: true, cursor: 'pointer'});
    assert.deepEqual(await hovered('#g-quiet-action'), {changed: true, cursor: 'pointer'});
    assert.equal((await hovered('#g-ghost')).changed, true);
    const opacity = await style(page, '#g-locked', ['opacity']);
    assert.equal(opacity.opacity, '0.45');
  });
});

test('under reduced motion no spinner or stripe moves; hover transitions remain', async () => {
  await withGallery(async ({page}) => {
    await part(page, 'buttons');
    await part(page, 'forms');
    await page.evaluate(() => {
      for (const el of document.querySelectorAll('.g-part')) el.hidden = false;
    });
    const running = () => page.evaluate(() => document.getAnimations()
        .filter((a) => a.playState === 'running').map((a) => a.animationName).sort());
    const moving = await running();
    assert.ok(moving.includes('turn') && moving.includes('stripes'), moving.join(', '));
    assert.deepEqual(await movingWithReducedMotion(page), []);
    await page.emulateMedia({reducedMotion: 'reduce'});
    assert.deepEqual(await running(), []);
    const fill = await style(page, '#g-load .fill', ['width']);
    assert.ok(parseFloat(fill.width) > 100, 'the fill still shows its width');
    const transition = await style(page, '#g-primary', ['transition-duration']);
    assert.notEqual(transition['transition-duration'], '0s');
  });
});

test('the loading look fills to --p and the dark label is cut at the fill\'s edge', async () => {
  await withGallery(async ({page}) => {
    const box = await page.evaluate(() => {
      const rect = (s) => document.querySelector(s).getBoundingClientRect().toJSON();
      return {bar: rect('#g-load'), fill: rect('#g-load .fill'),
              clip: getComputedStyle(document.querySelector('#g-load .ink')).clipPath};
    });
    assert.ok(Math.abs(box.fill.width - box.bar.width * 0.4) <= 1, JSON.stringify(box));
    assert.match(box.clip, /inset\(0px calc\(100% - 40%\) 0px 0px\)|inset\(0px 60% 0px 0px\)/);
  });
});

test('the main button and the sign keep their sizes', async () => {
  await withGallery(async ({page}) => {
    await part(page, 'scene');
    const bar = await page.evaluate(() => {
      const bar = document.querySelector('.logo .bar');
      const s = getComputedStyle(bar);
      return {height: bar.getBoundingClientRect().height, repeat: s.backgroundRepeat,
              font: getComputedStyle(document.querySelector('.logo .l1')).fontSize};
    });
    assert.equal(bar.font, '108px');
    assert.ok(Math.abs(bar.height - 108 * 0.066) < 0.5, `${bar.height}`);
    assert.equal(bar.repeat, 'round no-repeat');
  });
});

// The region table, each box by id: [left, top, width, height], null where it is free.
const REGIONS = {
  '.top': [0, 0, 1280, 60],
  '.console': [0, 758, 1280, 42],
  '#copy': [56, null, null, null, {bottom: 710, maxWidth: 640}],
  '#news': [null, null, 356, null, {right: 1224, bottom: 710}],
  '#auth': [null, 76, 408, null, {right: 1224}],
  '#menu': [null, 58, 300, null, {right: 1258}],
  '#settings': [170, 76, 940, 640],
  '#trust': [90, 76, 1100, 640],
  '#crash': [56, 118, 452, null],
  '#log': [null, 84, 640, null, {right: 1224, bottom: 734}],
  '#update': [null, null, 720, null, {centreX: 640, centreY: 398}],
  '#acct': [null, null, 460, null, {centreX: 640, centreY: 400}],
  '#confirm': [null, null, 460, null, {centreX: 640, centreY: 400}],
};

// Measures each region on a fixture, showing the hidden ones for the measure only.
async function regionErrors(page) {
  return page.evaluate((regions) => {
    const out = [];
    for (const [selector, [left, top, width, height, more = {}]] of Object.entries(regions)) {
      const el = document.querySelector(selector);
      if (!el) {
        out.push(`${selector} is missing`);
        continue;
      }
      const wasHidden = el.hidden;
      el.hidden = false;
      const style = el.style.display;
      if (getComputedStyle(el).display === 'none') el.style.display = 'block';
      const r = el.getBoundingClientRect();
      const want = {left, top, width, height, right: more.right, bottom: more.bottom};
      const got = {left: r.left, top: r.top, width: r.width, height: r.height, right: r.right,
                   bottom: r.bottom};
      for (const [k, v] of Object.entries(want)) {
        if (v !== null && v !== undefined && Math.abs(got[k] - v) > 1) {
          out.push(`${selector} ${k}: ${got[k]} instead of ${v}`);
        }
      }
      if (more.maxWidth && r.width > more.maxWidth + 1) out.push(`${selector} is ${r.width} wide`);
      if (more.centreX && Math.abs(r.left + r.width / 2 - more.centreX) > 1) {
        out.push(`${selector} centre x: ${r.left + r.width / 2}`);
      }
      if (more.centreY && Math.abs(r.top + r.height / 2 - more.centreY) > 1) {
        out.push(`${selector} centre y: ${r.top + r.height / 2}`);
      }
      el.style.display = style;
      el.hidden = wasHidden;
    }
    return out;
  }, REGIONS);
}

test('each region stands at its place and size', async () => {
  for (const name of ['signed_out', 'idle_news', 'crashed', 'update_card', 'link_dialog',
                      'dialog_confirm']) {
    await withPage({view: fixture(name)}, async ({page}) => {
      assert.deepEqual(await regionErrors(page), [], name);
    });
  }
});

test('the mark stands 94 px from the edge, 22 px where the page draws the caption', async () => {
  const markLeft = (page) => page.evaluate(
      () => document.querySelector('.mark').getBoundingClientRect().left);
  // A shell with a caption of its own is one of Linux alone.
  await withPage({view: fixture('idle_news'), os: 'linux', ownCaption: true}, async ({page}) => {
    assert.equal(await markLeft(page), 94);
  });
  await withPage({view: fixture('idle_news'), os: 'windows'}, async (session) => {
    const {page} = session;
    assert.equal(await markLeft(page), 22);
    const close = await page.evaluate(
        () => document.getElementById('win-close').getBoundingClientRect().toJSON());
    assert.deepEqual([close.right, close.top, close.width, close.height], [1280, 0, 46, 60]);
  });
  // On the login screen the window buttons are all of the right part, still in the corner.
  await withPage({view: fixture('signed_out')}, async ({page}) => {
    const close = await page.evaluate(
        () => document.getElementById('win-close').getBoundingClientRect().toJSON());
    assert.deepEqual([close.right, close.top], [1280, 0]);
  });
});

// The sign's lines are shorter than their letters: the marks above Й and Ё and the tails of
// Д, Ц and Щ reach past the line, where the line's mask must still cover them.
test('the world\'s sign draws every letter whole, marks above and tails below', async () => {
  const worlds = [
    {first: 'Северный', rest: 'предел'},
    {first: 'Ёлкий', rest: 'Йод и мёд'},
    {first: 'Щедрый', rest: 'Дальний цех'},
    {first: 'ЁЙЩЦД', rest: 'ЙЁДЦЩ', number: 'Мир 1'},
  ];
  for (const screen of ['idle_news', 'login_world']) {
    for (const [i, world] of worlds.entries()) {
      const view = fixture(screen);
      Object.assign(view.world, world);
      await withPage({view}, async (session) => {
        const name = `look-sign-${screen}-${i + 1}`;
        assert.deepEqual(await cutInk(session.page), [], name);
        await checkPage(session, name);
      });
    }
  }
});

test('screenshots of the login and main fixtures are kept', async () => {
  for (const name of ['signed_out', 'idle_news']) {
    await withPage({view: fixture(name)}, async (session) => {
      await checkPage(session, `look-${name}`);
    });
  }
});
