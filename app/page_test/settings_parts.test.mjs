// The settings' folder, files, checks and report parts: what their buttons send and when they
// send nothing, the check rows with the dots, the report line and the licence list.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {withPage} from './harness.mjs';
import {GOOD, attr, hidden, next, openSettings, serveLicenses, settle, text} from './settings.mjs';

test('the folder, files, checks and report buttons send only when not marked disabled',
     async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await openSettings(page, 'files');
    assert.equal(await text(page, 'root-head'), '/home/player/.local/share/');
    assert.equal(await attr(page, 'root-path', 'title'), '/home/player/.local/share/orteg/game');
    await page.click('#root-change');
    await page.click('#old-remove');
    await page.click('#old-keep');
    await page.click('#files-verify');
    await page.click('#open-log');
    await page.click('[data-g="check"]');
    await page.click('#checks-again');
    await page.click('#report');
    await host.until('save_report');
    assert.deepEqual(host.calls.filter((c) => !c.name.startsWith('shell:') &&
                                         !['view', 'shown'].includes(c.name))
                         .map((c) => [c.name, c.args]),
                     [['choose_root', {}], ['old_root', {remove: true}],
                      ['old_root', {remove: false}], ['verify', {}],
                      ['open_place', {place: 'log'}], ['diagnose', {}], ['save_report', {}]]);

    // Busy: spinners, busy labels, marked disabled, nothing sent; the refusal shows.
    await host.emit(next('settings_busy'));
    const count = host.calls.length;
    const label = (id) => page.evaluate((i) => {
      const b = document.getElementById(i);
      return [b.querySelector('.spin') !== null, b.textContent, b.getAttribute('aria-disabled')];
    }, id);
    assert.deepEqual(await label('checks-again'), [true, 'Проверяю…', 'true']);
    assert.deepEqual(await label('report'), [true, 'Собираю отчёт…', 'true']);
    await page.click('#checks-again', {force: true});
    await page.click('#report', {force: true});
    await page.click('[data-g="files"]');
    assert.deepEqual(await label('files-verify'), [true, 'Проверяю…', 'true']);
    assert.deepEqual(await label('old-remove'), [true, 'Удаляю…', 'true']);
    assert.equal(await attr(page, 'old-keep', 'aria-disabled'), 'true');
    assert.equal(await attr(page, 'root-change', 'aria-disabled'), 'true');
    for (const id of ['root-change', 'old-remove', 'old-keep', 'files-verify']) {
      await page.click(`#${id}`, {force: true});
    }
    await settle(page);
    assert.equal(host.calls.length, count);
    assert.equal(await hidden(page, 'root-refused'), false);
    assert.match(await text(page, 'root-refused'), /кириллица/);
  });
});

// Here the checks can end within milliseconds, and a run that finds what the last one found
// leaves every row as it was: the press of "Проверить снова" showed nothing. From the press the
// button shows the run (and the list is marked busy) for a moment at least, and then for as
// long as the views say that it runs.
test('"Проверить снова" shows its run for a moment however fast it ends', async () => {
  await withPage({view: next('settings')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await page.clock.install({time: 0});
    await page.clock.pauseAt(600_000);  // far enough ahead that no busy machine has passed it
    await openSettings(page, 'check');
    const look = () => page.evaluate(() => {
      const b = document.getElementById('checks-again');
      return [b.querySelector('.spin') !== null, b.textContent, b.getAttribute('aria-disabled'),
              document.getElementById('checks').getAttribute('aria-busy')];
    });
    const idle = [false, 'Проверить снова', 'false', 'false'];
    const running = [true, 'Проверяю…', 'true', 'true'];
    const runs = (v) => {
      v.settings.checks.running = true;
      v.settings.checks.enabled = false;
    };
    assert.deepEqual(await look(), idle);
    const rows = await text(page, 'checks');

    // A run over at once: its two views arrive together.
    await page.click('#checks-again');
    await host.until('diagnose');
    assert.deepEqual(await look(), running);
    await host.emit(next('settings', runs));
    await host.emit(next('settings'));
    assert.deepEqual(await look(), running);
    await page.clock.runFor(799);
    assert.deepEqual(await look(), running);
    await page.clock.runFor(1);
    assert.deepEqual(await look(), idle);
    assert.equal(await text(page, 'checks'), rows);

    // A run longer than the moment shows until its last view.
    await page.click('#checks-again');
    await host.emit(next('settings', runs));
    await page.clock.runFor(5000);
    assert.deepEqual(await look(), running);
    await host.emit(next('settings'));
    assert.deepEqual(await look(), idle);

    // A press the front did not take (no view says it runs) still ends with the moment.
    await page.click('#checks-again');
    assert.deepEqual(await look(), running);
    await page.clock.runFor(800);
    assert.deepEqual(await look(), idle);
    assert.equal(host.callsOf('diagnose').length, 3);
  });
});

test('check rows, the dots and the report line', async () => {
  await withPage({view: next('settings_busy')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    const rows = () => page.evaluate(() => [...document.querySelectorAll('#checks > li')].map(
        (li) => [li.className, li.firstElementChild.getAttribute('class'),
                 li.querySelector('.r').textContent]));
    const running = await rows();
    assert.equal(running.length, 9);
    assert.deepEqual(running[4], ['', 'spin', 'Проверяю']);
    assert.deepEqual(running[6], ['', 'st skip', 'Пропущено']);
    assert.equal(await hidden(page, 'gear-dot'), true);

    await host.emit(next('settings_busy', (v) => { v.settings.checks.running = false; }));
    assert.deepEqual((await rows())[4], ['', 'st wait', 'Проверяю']);

    // A remark: the dots follow `bad` while the sheet is closed.
    await host.emit(next('settings_checks_failed'));
    const failed = await rows();
    assert.deepEqual(failed[0], ['', 'st ok', 'свободно 40 ГБ']);
    assert.deepEqual(failed[4], ['is-warn', 'st warn', 'нет ответа']);
    assert.equal(await hidden(page, 'gear-dot'), false);
    assert.equal(await hidden(page, 'check-dot'), false);
    await openSettings(page, 'check');
    assert.equal(await hidden(page, 'gear-dot'), true);
    assert.equal(await hidden(page, 'check-dot'), false);
    assert.equal(await text(page, 'report-saved'), 'Не удалось сохранить отчёт: нет места.');
    assert.equal(await attr(page, 'report-saved', 'class'), 'saved is-bad');

    await host.emit(next('settings_report_saved'));
    assert.equal(await attr(page, 'report-saved', 'class'), 'saved');
    assert.equal(await text(page, 'report-saved'),
                 'Сохранён: /home/игрок/Документы/Отчёт для поддержки.zip Показать');
    await page.click('#report-saved button');
    await host.until('open_place');
    assert.deepEqual(host.callsOf('open_place'), [{place: 'report'}]);
    await page.click('#settings-close');
    assert.equal(await hidden(page, 'gear-dot'), false);  // the remark shows again on closing

    await host.emit(next('settings_busy', (v) => { v.settings.report.busy = false; }));
    assert.equal(await hidden(page, 'report-saved'), true);
  });
});

test('a file the system did not open: its row says so, until the next view takes it back',
     async () => {
  const logNote = 'Система не смогла открыть файл. Он здесь: ~/.local/share/orteg/logs/launcher.log';
  const reportNote = 'Система не смогла показать файл в папке. Он здесь: ~/report.zip';
  await withPage({view: next('settings_report_saved')}, async ({host, page}) => {
    await serveLicenses(page, [GOOD]);
    await openSettings(page, 'files');
    assert.equal(await hidden(page, 'log-unopened'), true);
    const cases = [
      {name: 'the log', change: (v) => { v.settings.log_unopened = logNote; },
       log: logNote, report: null},
      {name: 'the report', change: (v) => { v.settings.report.unopened = reportNote; },
       log: null, report: reportNote},
      {name: 'asked again', change: () => {}, log: null, report: null},
    ];
    for (const c of cases) {
      await host.emit(next('settings_report_saved', c.change));
      for (const [id, want] of [['log-unopened', c.log], ['report-unopened', c.report]]) {
        assert.equal(await hidden(page, id), want === null, `${c.name}: ${id}`);
        assert.equal(await text(page, id), want === null ? '' : want, `${c.name}: ${id}`);
        assert.equal(await attr(page, id, 'class'), 'saved is-bad');
        assert.equal(await attr(page, id, 'role'), 'alert');
      }
      // The saved report's own line stays as it was.
      assert.equal(await text(page, 'report-saved'),
                   'Сохранён: /home/игрок/Документы/Отчёт для поддержки.zip Показать');
    }
  });
});

test('licences: a failure is asked again at the next opening, a success never', async () => {
  await withPage({view: next('settings')}, async ({page}) => {
    const asked = await serveLicenses(page, [
      {status: 500, body: 'no'},
      {status: 200, contentType: 'text/html', body: '<!doctype html><title>Ортег</title>'},
      GOOD]);
    for (const expect of [1, 2, 3, 3]) {
      await openSettings(page, 'about');
      await page.waitForFunction(() => true);
      while (asked.length < expect) await settle(page);
      await settle(page);
      await page.click('#settings-close');
    }
    assert.deepEqual(asked, [500, 200, 200]);
    await openSettings(page, 'about');
    const items = (id) => page.evaluate((i) =>
      [...document.getElementById(i).children].map((li) => li.textContent), id);
    assert.deepEqual(await items('lic-short'), ['libcurlcurl', 'WebKitGTKLGPL-2.1']);
    assert.deepEqual(await items('lic-list'), ['libcurl 7.88.1curl', 'WebKitGTKLGPL-2.1']);
    assert.equal(await hidden(page, 'lic-full'), true);
    await page.click('#lic-all');
    assert.equal(await hidden(page, 'lic-full'), false);
    assert.equal(await hidden(page, 'lic-short'), true);
    assert.equal(await text(page, 'lic-all'), 'Кратко');
    assert.equal(await attr(page, 'lic-all', 'aria-expanded'), 'true');
    await page.click('#lic-all');
    assert.equal(await text(page, 'lic-all'), 'Полный список');
    assert.equal(await hidden(page, 'lic-short'), false);
  });
});

// The line that tells where the report was saved appears below the checks: the sheet scrolls to
// show it whole inside its body, and a long path wraps in its own column, clear of "Показать".
test('the saved report\'s line shows inside the sheet, its path clear of the link', async () => {
  const long = '/home/игрок/Документы/Очень/длинная/папка/для/отчётов/поддержки/' +
      'с/ещё/более/длинным/путём/Отчёт для поддержки 2026-12-16 04-12-33.zip';
  for (const path of ['/home/игрок/Документы/Отчёт для поддержки.zip', long]) {
    await withPage({view: next('settings_busy', (v) => { v.settings.report.busy = false; })},
                   async ({host, page}) => {
      await serveLicenses(page, [GOOD]);
      await openSettings(page, 'check');
      await host.emit(next('settings_report_saved', (v) => { v.settings.report.saved = path; }));
      await page.waitForFunction(() => !document.getElementById('report-saved').hidden);
      const seen = await page.evaluate(() => {
        const line = document.getElementById('report-saved');
        const body = line.closest('.body').getBoundingClientRect();
        const box = line.getBoundingClientRect();
        const where = line.querySelector('.path').getClientRects();
        const last = where[where.length - 1];
        const link = line.querySelector('button').getBoundingClientRect();
        const sameLine = link.top < last.bottom && last.top < link.bottom;
        return {inside: box.top >= body.top && box.bottom <= body.bottom,
                clear: !sameLine || link.left - last.right >= 8 || last.left >= link.right};
      });
      assert.deepEqual(seen, {inside: true, clear: true}, path);
    });
  }
});
