// What the settings and trust sheets' tests share: views numbered in order, the memory of a
// view, reading the page, the licence list served by the test, opening the settings and the
// look of the groups.
import {checkPage, fixture, withPage} from './harness.mjs';

let seq = 5000;
export function next(name, change = () => {}) {
  const view = fixture(name);
  view.seq = ++seq;
  change(view);
  return view;
}

export const memory = (min, max, rec, value, step) => (view) => {
  view.settings.memory = {min_mb: min, max_mb: max, recommended_mb: rec, value_mb: value,
                          step_mb: step};
};

export const text = (page, id) =>
  page.evaluate((i) => document.getElementById(i).textContent, id);
export const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
export const attr = (page, id, name) =>
  page.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]);
export const active = (page) =>
  page.evaluate(() => document.activeElement && document.activeElement.id);
// Lets the page's calls reach the host, for the tests that show nothing was sent.
export const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
export const ticks = (page) => page.evaluate(() =>
  [...document.querySelectorAll('#memory-ticks > span')].map((t) => t.textContent));

// The licence list the tests serve in place of the generated one.
export const LICENSES = {
  short: [{name: 'libcurl', license: 'curl'}, {name: 'WebKitGTK', license: 'LGPL-2.1'}],
  all: [{name: 'libcurl', version: '7.88.1', license: 'curl'},
        {name: 'WebKitGTK', license: 'LGPL-2.1'}],
};

// Answers licenses.json from the test: `answers` is consumed in order, the last one repeats.
export async function serveLicenses(page, answers) {
  const asked = [];
  await page.route('**/licenses.json', (route) => {
    const answer = answers[Math.min(asked.length, answers.length - 1)];
    asked.push(answer.status);
    return route.fulfill(answer);
  });
  return asked;
}
export const GOOD = {status: 200, contentType: 'application/json', body: JSON.stringify(LICENSES)};

export async function openSettings(page, group = null) {
  await page.click('#gear');
  if (group) await page.click(`#settings [data-g="${group}"]`);
}

// Checks and keeps as screenshots each [view, group] of `cases` with the views' `variant`
// ("" or "-long"), then, with `trust`, the trust sheet.
export async function checkLooks(variant, cases, {trust = true} = {}) {
  for (const [name, group] of cases) {
    await withPage({view: next(name + variant)}, async (session) => {
      await serveLicenses(session.page, [GOOD]);
      await openSettings(session.page, group);
      if (group === 'about') await session.page.click('#lic-all');
      await checkPage(session, `settings-${name}${variant}-${group}`);
    });
  }
  if (!trust) return;
  await withPage({view: next('settings' + variant)}, async (session) => {
    await session.page.click('#c-trust');
    await checkPage(session, `trust${variant}`);
  });
}
