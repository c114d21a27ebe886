// An address the desktop did not open, told where the player pressed for it: under the reset
// form's bot button, under the registration's documents, in the account dialog (its bot link
// while it waits, the bot in the password dialog) and under the update card's buttons. The
// address stands whole in a read-only field that selects all it holds, and leaves the page with
// the note.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, spills, withPage} from './harness.mjs';

const NOTES = ['n-unopened', 'r-unopened', 'acct-unopened', 'up-unopened'];

const PLACES = [
  {fixture: 'reset_unopened', note: 'n-unopened', inside: 'f-reset'},
  {fixture: 'register_unopened', note: 'r-unopened', inside: 'f-reg'},
  {fixture: 'link_wait_unopened', note: 'acct-unopened', inside: 'acct'},
  {fixture: 'password_unopened', note: 'acct-unopened', inside: 'acct'},
  {fixture: 'update_unopened', note: 'up-unopened', inside: 'update'},
];

// What the page shows of each note: whether it is seen, its text, the field's value and name.
const drawn = (page) => page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
  const note = document.getElementById(id);
  const field = note.querySelector('textarea');
  return [id, {seen: note.checkVisibility(), text: note.querySelector('p').textContent,
               value: field.value, readOnly: field.readOnly,
               label: document.getElementById(field.getAttribute('aria-labelledby')).textContent}];
})), NOTES);

test('each place shows the address whole in a field to copy it from, and no other place does',
     async () => {
  for (const c of PLACES) {
    const view = fixture(c.fixture);
    await withPage({view}, async (session) => {
      const {page} = session;
      const notes = await drawn(page);
      for (const id of NOTES) assert.equal(notes[id].seen, id === c.note, `${c.fixture}: ${id}`);
      const note = notes[c.note];
      assert.equal(note.text, view.link_unopened.text, c.fixture);
      assert.equal(note.value, view.link_unopened.address, c.fixture);
      assert.ok(note.readOnly, c.fixture);
      assert.equal(note.label, view.link_unopened.text, c.fixture);
      assert.ok(await page.evaluate(([n, f]) => document.getElementById(f).contains(
          document.getElementById(n)), [c.note, c.inside]), `${c.fixture}: not in ${c.inside}`);
      // Taking the focus, by the keyboard or the pointer, the field selects the whole address.
      await page.click(`#${c.note}-address`);
      assert.deepEqual(await page.evaluate((id) => {
        const field = document.getElementById(id);
        return [document.activeElement === field, field.selectionStart, field.selectionEnd];
      }, `${c.note}-address`), [true, 0, view.link_unopened.address.length], c.fixture);
      assert.deepEqual(await spills(page), [], c.fixture);
      await checkPage(session, `unopened-${c.fixture}`);
      assert.deepEqual(session.host.names().filter((n) => n !== 'shown' && n !== 'view' &&
                                                     n !== 'shell:listen'), [],
                       `${c.fixture}: the note sent something`);
    });
  }
});

test('the note leaves with the next view without it, and the address with it', async () => {
  for (const [with_, without] of [['reset_unopened', 'reset_form'],
                                  ['link_wait_unopened', 'link_wait'],
                                  ['update_unopened', 'update_failed']]) {
    await withPage({view: fixture(with_)}, async ({page, host}) => {
      const view = fixture(without);
      view.seq = fixture(with_).seq + 1;
      await host.emit(view);
      const notes = await drawn(page);
      for (const id of NOTES) {
        assert.equal(notes[id].seen, false, `${with_}: ${id}`);
        assert.equal(notes[id].value, '', `${with_}: ${id} keeps the address`);
      }
    });
  }
  // A note of the sign-in screen is not shown over another screen.
  await withPage({view: fixture('reset_unopened')}, async ({page, host}) => {
    const view = fixture('idle_news');
    view.seq = fixture('reset_unopened').seq + 1;
    view.link_unopened = fixture('reset_unopened').link_unopened;
    await host.emit(view);
    assert.equal((await drawn(page))['n-unopened'].seen, false);
  });
});
