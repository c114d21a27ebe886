// The shared page check finds what it is for: a check that cannot fail proves nothing.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {axeViolations, cutInk, fixture, movingWithReducedMotion, spills, withPage}
  from './harness.mjs';

test('the page check finds spills, motion and unnamed buttons', async () => {
  await withPage({view: fixture('signed_out')}, async ({page}) => {
    assert.deepEqual(await spills(page), []);
    assert.deepEqual(await movingWithReducedMotion(page), []);
    assert.deepEqual(await axeViolations(page), []);

    await page.evaluate(() => {
      const win = document.getElementById('win');
      const add = (parent, id, style, text) => {
        const el = document.createElement('div');
        el.id = id;
        Object.assign(el.style, style);
        if (text) el.textContent = text;
        parent.append(el);
        return el;
      };
      add(win, 'out', {position: 'absolute', left: '1250px', top: '10px', width: '60px',
                       height: '20px'});
      add(win, 'narrow', {position: 'absolute', left: '10px', top: '100px', width: '40px',
                          whiteSpace: 'nowrap'}, 'очень длинный текст');
      const clip = add(win, 'clip', {position: 'absolute', left: '10px', top: '200px',
                                     width: '40px', overflow: 'hidden'});
      add(clip, 'clipped', {width: '400px'}, 'обрезано нарочно');
      add(win, 'spin', {position: 'absolute', left: '10px', top: '300px', width: '10px',
                        height: '10px'})
          .animate([{transform: 'rotate(0)'}, {transform: 'rotate(1turn)'}],
                   {duration: 1000, iterations: Infinity});
      const button = document.createElement('button');
      button.id = 'nameless';
      document.getElementById('auth').append(button);
    });

    const found = await spills(page);
    assert.equal(found.length, 2, found.join('\n'));
    assert.match(found[0], /^#out leaves the window/);
    assert.match(found[1], /^the text of #narrow leaves its box/);
    assert.equal((await movingWithReducedMotion(page)).length, 1);
    assert.deepEqual((await axeViolations(page)).map((v) => v.id), ['button-name']);
  });
});

test('the art scheme answers content hashes with pictures under the policy', async () => {
  await withPage({view: fixture('signed_out')}, async ({page}) => {
    const load = (hash) => page.evaluate((h) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve(0);
      img.src = window.shell.address(h, 'art');
    }), hash);
    assert.equal(await load(fixture('idle_news').world.poster), 1280);
    assert.equal(await load('not-a-hash'), 0);
  });
});

// The check keeps the signs it found whole: a sign that draws otherwise is drawn and looked at
// anew, though its markup and place are those of a whole one.
test('the sign check finds cut letters after it found the same sign whole', async () => {
  const view = fixture('idle_news');
  Object.assign(view.world, {first: 'ЁЙЩЦД', rest: 'ЙЁДЦЩ'});
  await withPage({view}, async ({page}) => {
    assert.deepEqual(await cutInk(page), []);
    assert.deepEqual(await cutInk(page), []);
  });
  await withPage({view}, async ({page}) => {
    assert.deepEqual(await cutInk(page), []);
    // Masks that show the lines' middle only cut the marks above and the tails below.
    await page.evaluate(() => {
      const band = 'linear-gradient(180deg, transparent 30%, #000 30%, #000 70%, transparent 70%)';
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(`.logo .l1, .logo .l2 { -webkit-mask-image: ${band} !important; ` +
                        `mask-image: ${band} !important; }`);
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    });
    const found = await cutInk(page);
    assert.equal(found.length, 1, found.join('\n'));
    assert.match(found[0], /^the sign's masks cut \d+ px of ink outside the band/);
  });
});
