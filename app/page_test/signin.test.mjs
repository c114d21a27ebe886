// The sign-in panel: the login, registration and reset forms with the page's own checks, the
// front's verdicts at their fields, the busy and locked buttons, the tabs, the links and the
// keyboard, checked against the fake host's record of what was sent.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, screenshot, spills, withPage} from './harness.mjs';

let seq = 1000;
function next(name, change = () => {}) {
  const view = fixture(name);
  view.seq = ++seq;
  change(view);
  return view;
}

const active = (page) => page.evaluate(() => document.activeElement && document.activeElement.id);
const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
const value = (page, id) => page.evaluate((i) => document.getElementById(i).value, id);

// The error lines shown in a form, by id, with their texts.
// The error lines a player sees (a mended one keeps its room unseen).
const shownErrors = (page, form) => page.evaluate((f) => {
  const out = {};
  for (const el of document.querySelectorAll(`#${f} .err`)) {
    if (!el.hidden && el.checkVisibility({visibilityProperty: true})) out[el.id] = el.textContent;
  }
  return out;
}, form);

// Waits until every call the page made so far has reached the host, and returns the calls of
// `name`: a call of the page's own is put behind them and awaited.
async function sentOf(session, name) {
  await session.page.evaluate(() => window.shell.invoke('shown', {}));
  return session.host.callsOf(name);
}

// Sets the fields of a form as the player would leave them, without sending.
async function fill(page, values) {
  for (const [id, text] of Object.entries(values)) await page.fill(`#${id}`, text);
}

async function tick(page, id, on) {
  if ((await page.isChecked(`#${id}`)) !== on) await page.click(`#${id}`);
}

test('the login checks the nick, then the password, and sends them', async () => {
  const cases = [
    {user: '', pass: '', errors: {'l-user-err': 'Введите ник'}},
    {user: '   ', pass: 'secret', errors: {'l-user-err': 'Введите ник'}},
    {user: 'Steve', pass: '', errors: {'l-pass-err': 'Введите пароль'}},
    {user: '  Steve  ', pass: ' пароль Pass 1 ', errors: {},
     sent: {username: 'Steve', password: ' пароль Pass 1 '}},
  ];
  await withPage({view: fixture('login_form')}, async (session) => {
    const {page} = session;
    for (const c of cases) {
      const before = (await sentOf(session, 'login')).length;
      await fill(page, {'l-user': c.user, 'l-pass': c.pass});
      await page.click('#l-go');
      assert.deepEqual(await shownErrors(page, 'f-login'), c.errors, JSON.stringify(c));
      const sent = (await sentOf(session, 'login')).slice(before);
      assert.deepEqual(sent, c.sent ? [c.sent] : [], JSON.stringify(c));
      if (c.sent) {
        assert.equal(await value(page, 'l-pass'), '');
        assert.equal(await value(page, 'l-user'), '  Steve  ');
      }
    }
  });
});

test('the registration shows every failure at once and sends the trimmed values', async () => {
  const empty = {'r-code': '', 'r-user': '', 'r-pass': '', 'r-pass2': ''};
  const five = {
    'r-code-err': 'Введите код из приглашения', 'r-user-err': 'Введите ник',
    'r-pass-err': 'Введите пароль', 'r-terms-err': 'Нужно принять правила сервера',
    'r-consent-err': 'Нужно согласие на обработку персональных данных',
  };
  const cases = [
    {fields: empty, terms: false, consent: false, errors: five},
    {fields: {...empty, 'r-pass2': 'x'}, terms: false, consent: false,
     errors: {...five, 'r-pass2-err': 'Пароли не совпадают'}},
    {fields: {'r-code': 'A', 'r-user': 'B', 'r-pass': 'abc', 'r-pass2': 'abd'}, terms: true,
     consent: false, errors: {'r-pass2-err': 'Пароли не совпадают',
                              'r-consent-err': five['r-consent-err']}},
    {fields: {'r-code': 'A', 'r-user': 'B', 'r-pass': 'abc', 'r-pass2': 'abc'}, terms: false,
     consent: true, errors: {'r-terms-err': five['r-terms-err']}},
    {fields: {'r-code': ' AB12-CD34 ', 'r-user': ' Steve_1 ', 'r-pass': ' Пароль x ',
              'r-pass2': ' Пароль x '}, terms: true, consent: true, errors: {},
     sent: {invite: 'AB12-CD34', username: 'Steve_1', password: ' Пароль x ', acceptTerms: true,
            acceptConsent: true}},
  ];
  await withPage({view: fixture('login_form')}, async (session) => {
    const {page} = session;
    await page.click('#tab-reg');
    for (const c of cases) {
      const before = (await sentOf(session, 'register')).length;
      await fill(page, c.fields);
      await tick(page, 'r-terms', c.terms);
      await tick(page, 'r-consent', c.consent);
      await page.click('#r-go');
      assert.deepEqual(await shownErrors(page, 'f-reg'), c.errors, JSON.stringify(c));
      const sent = (await sentOf(session, 'register')).slice(before);
      assert.deepEqual(sent, c.sent ? [c.sent] : [], JSON.stringify(c));
    }
    // After the send everything typed stays, the passwords with their tick and warning, until
    // the front answers.
    assert.equal(await value(page, 'r-pass'), ' Пароль x ');
    assert.equal(await value(page, 'r-pass2'), ' Пароль x ');
    assert.equal(await hidden(page, 'r-pass2-ok'), false);
    assert.equal(await hidden(page, 'r-pass-warn'), false);
    assert.equal(await value(page, 'r-code'), ' AB12-CD34 ');
    assert.equal(await value(page, 'r-user'), ' Steve_1 ');
  });
});

// A refused invite or nick is mended in its own field: both new passwords stay through the
// refusal (typing them twice again for a wrong code was the fault), and leave the page with the
// sign-in screen once the player is in. The same holds for the reset by the bot's code.
test('the new passwords outlive a refusal and leave once the player is signed in', async () => {
  const cases = [
    {form: 'register', tab: '#tab-reg', go: '#r-go', refusal: 'register_errors',
     fields: {'r-code': 'ABCD-EFGH-JKLM-NPQR', 'r-user': 'Steve', 'r-pass': 'long enough',
              'r-pass2': 'long enough'},
     passwords: ['r-pass', 'r-pass2'], tick: 'r-pass2-ok', kept: ['r-code', 'r-user']},
    {form: 'reset', tab: '#forgot', go: '#n-go', refusal: 'reset_errors',
     fields: {'n-user': 'Steve', 'n-code': 'K7Q2-X9AB', 'n-pass': 'long enough',
              'n-pass2': 'long enough'},
     passwords: ['n-pass', 'n-pass2'], tick: 'n-pass2-ok', kept: ['n-user', 'n-code'],
     spent: ['n-user']},
  ];
  for (const c of cases) {
    await withPage({view: fixture('login_form')}, async (session) => {
      const {page, host} = session;
      await page.click(c.tab);
      await fill(page, c.fields);
      if (c.form === 'register') {
        await tick(page, 'r-terms', true);
        await tick(page, 'r-consent', true);
      }
      await page.click(c.go);
      assert.equal((await sentOf(session, c.form)).length, 1, c.form);
      await host.emit(next(c.refusal));
      for (const id of [...c.passwords, ...c.kept]) {
        assert.equal(await value(page, id), c.fields[id], `${c.form}: ${id}`);
      }
      assert.equal(await hidden(page, c.tick), false, c.form);
      // The player is in: no password is left in the page.
      await host.emit(next('idle_news'));
      for (const id of ['l-pass', ...c.passwords]) {
        assert.equal(await value(page, id), '', `${c.form}: ${id}`);
      }
      assert.equal(await hidden(page, c.tick), true, c.form);
      // The reset's nick gives way to the account's, which the login form now holds.
      const spent = c.spent || [];
      for (const id of c.kept) {
        assert.equal(await value(page, id), spent.includes(id) ? '' : c.fields[id], c.form);
      }
      assert.equal(await value(page, 'l-user'), fixture('idle_news').nick, c.form);
    });
  }
});

// The page's own "Пароли не совпадают" is withdrawn as soon as the repetition agrees: it stood
// beside the tick that says they agree until the next press of the button.
test('the mismatch of the passwords goes once they match, in every pair', async () => {
  const cases = [
    {name: 'registration', view: 'login_form', open: ['#tab-reg'], prefix: 'r', go: '#r-go',
     fields: {'r-code': 'A', 'r-user': 'B'}},
    {name: 'reset', view: 'reset_form', open: [], prefix: 'n', go: '#n-go',
     fields: {'n-user': 'Steve', 'n-code': 'K7Q2'}},
    {name: 'password dialog', view: 'password_ask', open: [], prefix: 'm', go: '#acct-go',
     fields: {'m-code': 'AB12'}},
  ];
  for (const c of cases) {
    await withPage({view: next(c.view)}, async (session) => {
      const {page} = session;
      for (const selector of c.open) await page.click(selector);
      const pass = `#${c.prefix}-pass`;
      const again = `#${c.prefix}-pass2`;
      const err = `${c.prefix}-pass2-err`;
      await fill(page, {...c.fields, [`${c.prefix}-pass`]: 'long enough',
                        [`${c.prefix}-pass2`]: 'long enou'});
      await page.click(c.go);
      assert.equal(await hidden(page, err), false, c.name);
      assert.equal(await page.textContent(`#${err}`), 'Пароли не совпадают', c.name);
      // Still apart: the error stays.
      await page.fill(again, 'long enouh');
      assert.equal(await hidden(page, err), false, c.name);
      // Agreeing, whichever field was typed last: the error and its marks go, the tick shows.
      await page.fill(pass, 'long enouh');
      assert.equal(await hidden(page, err), true, c.name);
      assert.equal(await page.evaluate((i) => document.getElementById(i).hasAttribute('hidden'),
                                       `${c.prefix}-pass2-ok`), false, c.name);
      assert.doesNotMatch(await page.getAttribute(`#${c.prefix}-pass2-box`, 'class'), /\bis-bad\b/,
                          c.name);
      assert.equal(await page.getAttribute(again, 'aria-invalid'), null, c.name);
      // Apart again: only the next press says so, as before.
      await page.fill(again, 'other');
      assert.equal(await hidden(page, err), true, c.name);
      await page.click(c.go);
      assert.equal(await hidden(page, err), false, c.name);
    });
  }
});

// An error of the page's own check leaves as soon as its field is mended, in every form, with its
// marks on the field; the errors of fields still wrong stay, and none is added before the next
// press. (It stayed until the next press, under fields already filled.) A verdict of the front
// is the service's word on what was sent, and stays until the next view.
test('an error of the page leaves once its field is mended, and only then', async () => {
  const cases = [
    {name: 'registration', open: ['#tab-reg'], go: '#r-go', form: 'f-reg', steps: [
      {fill: {'r-code': 'ab12'}, gone: 'r-code-err'},
      {fill: {'r-user': 'Steve'}, gone: 'r-user-err'},
      // The repetition alone: the password is still missing, and the mismatch waits for a press.
      {fill: {'r-pass2': 'long enough'}},
      {fill: {'r-pass': 'long enough'}, gone: 'r-pass-err'},
      {tick: 'r-terms', gone: 'r-terms-err'},
      {tick: 'r-consent', gone: 'r-consent-err'},
    ]},
    {name: 'login', open: [], go: '#l-go', form: 'f-login', steps: [
      {fill: {'l-pass': 'secret'}},
      {fill: {'l-user': 'Steve'}, gone: 'l-user-err'},
    ]},
    {name: 'reset', open: ['#forgot'], go: '#n-go', form: 'f-reset', steps: [
      {fill: {'n-code': 'k7q2'}, gone: 'n-code-err'},
      {fill: {'n-pass2': 'other'}},
      {fill: {'n-user': 'Steve'}, gone: 'n-user-err'},
      {fill: {'n-pass': 'long enough'}, gone: 'n-pass-err'},
    ]},
  ];
  for (const c of cases) {
    await withPage({view: next('login_form')}, async ({page}) => {
      for (const selector of c.open) await page.click(selector);
      await page.click(c.go);
      const left = await shownErrors(page, c.form);
      assert.notDeepEqual(left, {}, c.name);
      for (const step of c.steps) {
        const where = `${c.name}, ${JSON.stringify(step)}`;
        if (step.fill) await fill(page, step.fill);
        if (step.tick) await tick(page, step.tick, true);
        if (step.gone) {
          delete left[step.gone];
          const field = step.gone.replace(/-err$/, '');
          const box = await page.$(`#${field}-box`);
          if (box) assert.doesNotMatch(await box.getAttribute('class'), /\bis-bad\b/, where);
          if (await page.$(`#${field}[aria-invalid]`)) assert.fail(`${where}: still marked invalid`);
        }
        assert.deepEqual(await shownErrors(page, c.form), left, where);
      }
      assert.deepEqual(left, {}, c.name);
    });
  }
});

// A verdict of the front leaves as its field is edited, by the same rule as the page's own
// errors: the page cannot judge it again, and "Неверный ник или пароль" in red under a password
// typed anew misleads. A field not edited keeps its verdict; a locked form keeps the one that
// tells the wait. Nothing moves as a verdict leaves. (The verdicts stayed until the next press.)
test('a verdict of the front leaves as its field is edited, unless the form is locked',
     async () => {
  const wrong = (v) => { v.form.errors = [{field: 'password', text: 'Неверный ник или пароль'}]; };
  const cases = [
    {name: 'wrong password', view: next('login_form', wrong), form: 'f-login', steps: [
      [{'l-user': 'Steve'}, {'l-pass-err': 'Неверный ник или пароль'}],
      [{'l-pass': 's'}, {}]]},
    {name: 'registration', view: next('register_errors'), form: 'f-reg', steps: [
      [{'r-code': 'AB12-CD34-EF56-GH78'}, {'r-user-err': 'Ник занят',
        'r-pass-err': 'Слишком простой пароль', 'r-terms-err': 'Нужно принять правила',
        'r-consent-err': 'Нужно согласие'}],
      [{'r-user': 'Steve_2'}, {'r-pass-err': 'Слишком простой пароль',
        'r-terms-err': 'Нужно принять правила', 'r-consent-err': 'Нужно согласие'}],
      [{tick: 'r-terms'}, {'r-pass-err': 'Слишком простой пароль',
                           'r-consent-err': 'Нужно согласие'}],
      [{'r-pass2': 'a longer phrase'}, {'r-pass-err': 'Слишком простой пароль',
                                        'r-consent-err': 'Нужно согласие'}],
      [{'r-pass': 'a longer phrase'}, {'r-consent-err': 'Нужно согласие'}]]},
    {name: 'reset', view: next('reset_errors'), form: 'f-reset', steps: [
      [{'n-code': 'K7Q2-X9AB'}, {'n-user-err': 'Нет такого ника',
                                 'n-pass-err': 'Слишком короткий пароль'}],
      [{'n-user': 'Steve'}, {'n-pass-err': 'Слишком короткий пароль'}]]},
    {name: 'locked', form: 'f-login', view: next('login_form', (v) => {
      v.form.locked = true;
      v.form.errors = [{field: 'password', text: 'Слишком много попыток. Попробуйте через 2 мин'}];
    }), steps: [[{'l-pass': 'secret'}, {'l-pass-err': 'Слишком много попыток. Попробуйте через 2 мин'}]]},
  ];
  const places = (page, form) => page.evaluate((f) => [
    ...document.querySelectorAll(`#auth-tabs, #${f} input, #${f} .btn-primary`)].map((el) => {
    const r = el.getBoundingClientRect();
    return [el.id, Math.round(r.top), Math.round(r.left)];
  }), form);
  for (const c of cases) {
    await withPage({view: c.view}, async ({page}) => {
      const before = await places(page, c.form);
      for (const [change, left] of c.steps) {
        const where = `${c.name}: ${JSON.stringify(change)}`;
        for (const [id, typed] of Object.entries(change)) {
          if (id === 'tick') await tick(page, typed, true);
          else await page.fill(`#${id}`, typed);
        }
        assert.deepEqual(await shownErrors(page, c.form), left, where);
        const marked = await page.evaluate((f) => [
          ...document.querySelectorAll(`#${f} .is-bad, #${f} [aria-invalid]`)].length, c.form);
        assert.equal(marked > 0, Object.keys(left).length > 0, `${where}: marks left`);
        assert.deepEqual(await places(page, c.form), before, `${where}: moved`);
      }
    });
  }
});

test('the reset checks its fields and keeps the nick and the code after sending', async () => {
  const cases = [
    {fields: {'n-user': '', 'n-code': '', 'n-pass': '', 'n-pass2': ''},
     errors: {'n-user-err': 'Введите ник', 'n-code-err': 'Введите код из бота',
              'n-pass-err': 'Введите новый пароль'}},
    {fields: {'n-user': 'Steve', 'n-code': 'K7Q2', 'n-pass': '', 'n-pass2': 'typed'},
     errors: {'n-pass-err': 'Введите новый пароль'}},
    {fields: {'n-user': 'Steve', 'n-code': 'K7Q2', 'n-pass': 'abc', 'n-pass2': ''},
     errors: {'n-pass2-err': 'Пароли не совпадают'}},
    {fields: {'n-user': ' Steve ', 'n-code': ' K7Q2-X9 ', 'n-pass': 'Новый 1', 'n-pass2': 'Новый 1'},
     errors: {}, sent: {username: 'Steve', code: 'K7Q2-X9', password: 'Новый 1'}},
  ];
  await withPage({view: fixture('reset_form')}, async (session) => {
    const {page} = session;
    for (const c of cases) {
      const before = (await sentOf(session, 'reset')).length;
      await fill(page, c.fields);
      await page.click('#n-go');
      assert.deepEqual(await shownErrors(page, 'f-reset'), c.errors, JSON.stringify(c));
      const sent = (await sentOf(session, 'reset')).slice(before);
      assert.deepEqual(sent, c.sent ? [c.sent] : [], JSON.stringify(c));
    }
    // Everything typed stays until the front answers.
    assert.equal(await value(page, 'n-pass'), 'Новый 1');
    assert.equal(await value(page, 'n-pass2'), 'Новый 1');
    assert.equal(await hidden(page, 'n-pass2-ok'), false);
    assert.equal(await value(page, 'n-user'), ' Steve ');
    assert.equal(await value(page, 'n-code'), ' K7Q2-X9 ');
  });
});

// The code fields draw what is typed in capitals, so a code typed or pasted in small letters
// reads as the network's code; what is sent is what the field shows, not the hidden small
// letters, or the service would refuse a code the player sees as right.
test('a code typed in small letters is sent in the capitals the field shows', async () => {
  const cases = [
    {view: 'login_form', tab: '#tab-reg', field: 'r-code', placeholder: 'XXXX-XXXX-XXXX-XXXX',
     fields: {'r-code': ' 7kqm-x2pd-ab3c-zz9y ', 'r-user': 'Steve', 'r-pass': 'long enough',
              'r-pass2': 'long enough'},
     go: '#r-go', command: 'register', key: 'invite', sent: '7KQM-X2PD-AB3C-ZZ9Y'},
    {view: 'reset_form', tab: null, field: 'n-code', placeholder: 'XXXX-XXXX',
     fields: {'n-user': 'Steve', 'n-code': 'k7q2-x9ab', 'n-pass': 'long enough',
              'n-pass2': 'long enough'},
     go: '#n-go', command: 'reset', key: 'code', sent: 'K7Q2-X9AB'},
  ];
  for (const c of cases) {
    await withPage({view: fixture(c.view)}, async (session) => {
      const {page} = session;
      if (c.tab) await page.click(c.tab);
      await fill(page, c.fields);
      if (c.command === 'register') {
        await tick(page, 'r-terms', true);
        await tick(page, 'r-consent', true);
      }
      const field = await page.evaluate((id) => {
        const input = document.getElementById(id);
        return {placeholder: input.placeholder, transform: getComputedStyle(input).textTransform};
      }, c.field);
      assert.deepEqual(field, {placeholder: c.placeholder, transform: 'uppercase'}, c.field);
      await page.click(c.go);
      const sent = await sentOf(session, c.command);
      assert.equal(sent.length, 1, c.command);
      assert.equal(sent[0][c.key], c.sent, c.command);
    });
  }
});

// The codes are capitals and digits in groups of four: one typed or pasted without its dashes,
// in small letters or with blanks between the groups is the same code. The field shows it in its
// shape once it is whole, and that is what goes out; a text that is no whole code goes out as
// typed (in capitals), for the service to judge.
test('a code typed without its dashes is shown and sent in its shape', async () => {
  const forms = {
    invite: {view: 'login_form', open: ['#tab-reg'], field: 'r-code', go: '#r-go',
             command: 'register', key: 'invite',
             fields: {'r-user': 'Steve', 'r-pass': 'long enough', 'r-pass2': 'long enough'}},
    reset: {view: 'reset_form', open: [], field: 'n-code', go: '#n-go', command: 'reset',
            key: 'code', fields: {'n-user': 'Steve', 'n-pass': 'long enough',
                                  'n-pass2': 'long enough'}},
    dialog: {view: 'password_ask', open: [], field: 'm-code', go: '#acct-go',
             command: 'change_password', key: 'code',
             fields: {'m-pass': 'long enough', 'm-pass2': 'long enough'}},
  };
  // [form, typed, what the field shows, what is sent]
  const cases = [
    ['invite', 'abcd1234efgh5678', 'ABCD-1234-EFGH-5678', 'ABCD-1234-EFGH-5678'],
    ['invite', ' ABCD 1234 EFGH 5678 ', 'ABCD-1234-EFGH-5678', 'ABCD-1234-EFGH-5678'],
    ['invite', 'abcd\u20131234\u2013efgh\u20135678', 'ABCD-1234-EFGH-5678',
     'ABCD-1234-EFGH-5678'],
    ['invite', 'ABCD-1234-EFGH-5678', 'ABCD-1234-EFGH-5678', 'ABCD-1234-EFGH-5678'],
    // Not a whole code: left for the service, in capitals.
    ['invite', 'abcd1234', 'abcd1234', 'ABCD1234'],
    ['invite', 'abcd1234efgh56789', 'abcd1234efgh56789', 'ABCD1234EFGH56789'],
    ['invite', 'абвг1234efgh5678', 'абвг1234efgh5678', 'АБВГ1234EFGH5678'],
    ['invite', 'ab_d1234efgh5678', 'ab_d1234efgh5678', 'AB_D1234EFGH5678'],
    ['reset', 'k7q2x9ab', 'K7Q2-X9AB', 'K7Q2-X9AB'],
    ['reset', 'k7q2-x9ab', 'K7Q2-X9AB', 'K7Q2-X9AB'],
    ['reset', 'k7q2x9a', 'k7q2x9a', 'K7Q2X9A'],
    ['dialog', 'ab12cd34', 'AB12-CD34', 'AB12-CD34'],
  ];
  for (const [name, typed, shown, sent] of cases) {
    const f = forms[name];
    await withPage({view: next(f.view)}, async (session) => {
      const {page} = session;
      for (const selector of f.open) await page.click(selector);
      await fill(page, f.fields);
      if (f.command === 'register') {
        await tick(page, 'r-terms', true);
        await tick(page, 'r-consent', true);
      }
      await page.fill(`#${f.field}`, typed);
      assert.equal(await value(page, f.field), shown, `${name} ${typed}`);
      await page.click(f.go);
      const out = await sentOf(session, f.command);
      assert.equal(out.length, 1, `${name} ${typed}`);
      assert.equal(out[0][f.key], sent, `${name} ${typed}`);
    });
  }
  // Typed key by key: the field takes the shape when the last letter makes the code whole.
  await withPage({view: fixture('login_form')}, async ({page}) => {
    await page.click('#tab-reg');
    await page.focus('#r-code');
    await page.keyboard.type('abcd1234efgh567');
    assert.equal(await value(page, 'r-code'), 'abcd1234efgh567');
    await page.keyboard.type('8');
    assert.equal(await value(page, 'r-code'), 'ABCD-1234-EFGH-5678');
    assert.equal(await page.evaluate(() => document.getElementById('r-code').selectionStart), 19);
  });
});

test('a busy form is read-only and sends nothing on Enter', async () => {
  await withPage({view: fixture('login_form')}, async (session) => {
    const {page, host} = session;
    await fill(page, {'l-user': 'Steve', 'l-pass': 'secret'});
    await host.emit(next('login_busy'));
    const state = await page.evaluate(() => {
      const go = document.getElementById('l-go');
      return {
        readOnly: [...document.querySelectorAll('#auth input:not([type="checkbox"])')]
            .every((i) => i.readOnly),
        disabled: [...document.querySelectorAll('#auth input[type="checkbox"]')]
            .every((i) => i.disabled),
        cls: go.className, aria: go.getAttribute('aria-disabled'),
        shape: [...go.children].map((c) => `${c.className}${c.getAttribute('aria-hidden') === 'true' ? '!' : ''}`),
        label: go.querySelector('.lbl').textContent,
        others: ['r-go', 'n-go'].map((id) => document.getElementById(id).textContent),
      };
    });
    assert.deepEqual(state, {
      readOnly: true, disabled: true, cls: 'btn btn-primary is-busy', aria: 'true',
      shape: ['spin dark!', 'lbl'], label: 'Вход…', others: ['Создать аккаунт', 'Сменить пароль и войти'],
    });
    await page.focus('#l-user');
    await page.keyboard.press('Enter');
    await page.click('#l-go', {force: true});
    assert.deepEqual(await sentOf(session, 'login'), []);
    assert.equal(await value(page, 'l-pass'), 'secret');
    // The request over: the fields take input again and the button its idle text.
    await host.emit(next('login_form'));
    assert.equal(await page.evaluate(() => document.getElementById('l-user').readOnly), false);
    assert.equal(await page.textContent('#l-go'), 'Войти');
    assert.equal(await page.getAttribute('#l-go', 'aria-disabled'), 'false');
  });
  await withPage({view: fixture('reset_busy')}, async ({page}) => {
    assert.equal(await page.textContent('#n-go .lbl'), 'Меняю пароль…');
  });
});

test('a locked form sends nothing while the other forms still send', async () => {
  await withPage({view: fixture('register_locked')}, async (session) => {
    const {page} = session;
    assert.equal(await page.getAttribute('#tab-reg', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('#r-go', 'class'), 'btn btn-primary is-locked');
    assert.equal(await page.getAttribute('#r-go', 'aria-disabled'), 'true');
    await fill(page, {'r-code': 'A', 'r-user': 'B', 'r-pass': 'p', 'r-pass2': 'p'});
    await tick(page, 'r-terms', true);
    await tick(page, 'r-consent', true);
    await page.click('#r-go', {force: true});
    assert.deepEqual(await sentOf(session, 'register'), []);
    assert.deepEqual(await shownErrors(page, 'f-reg'), {});
    await page.click('#tab-login');
    await fill(page, {'l-user': 'Steve', 'l-pass': 'secret'});
    await page.press('#l-pass', 'Enter');
    assert.deepEqual(await sentOf(session, 'login'), [{username: 'Steve', password: 'secret'}]);
  });
});

test('the front\'s form brings its tab forward and its errors to their fields', async () => {
  await withPage({view: fixture('login_form')}, async ({page, host}) => {
    // The player's own tab lasts while the form stays as it was.
    await page.click('#tab-reg');
    await host.emit(next('login_form'));
    assert.equal(await hidden(page, 'f-reg'), false);
    await page.click('#tab-login');
    await host.emit(next('login_form', (v) => {
      v.form.on = 'register';
      v.form.errors = [{field: 'code', text: 'Чужое поле'}, {field: 'password2', text: 'Чужое'},
                       {field: 'invite', text: 'Нет такого приглашения'}];
    }));
    assert.equal(await page.getAttribute('#tab-reg', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('#tab-reg', 'tabindex'), '0');
    assert.equal(await page.getAttribute('#tab-login', 'tabindex'), '-1');
    assert.equal(await hidden(page, 'f-reg'), false);
    assert.equal(await hidden(page, 'f-login'), true);
    assert.deepEqual(await shownErrors(page, 'f-reg'), {'r-code-err': 'Нет такого приглашения'});
    assert.deepEqual(await shownErrors(page, 'f-reset'), {});
    assert.equal(await hidden(page, 'r-code-hint'), true);
    assert.match(await page.getAttribute('#r-code-box', 'class'), /\bis-bad\b/);
    // The error cleared: the hint is back.
    await host.emit(next('login_form', (v) => { v.form.on = 'register'; }));
    assert.deepEqual(await shownErrors(page, 'f-reg'), {});
    assert.equal(await hidden(page, 'r-code-hint'), false);
    assert.doesNotMatch(await page.getAttribute('#r-code-box', 'class'), /\bis-bad\b/);
    // A banner on the login form hides the lead; the other forms' banners stay hidden.
    await host.emit(next('login_banner'));
    assert.equal(await hidden(page, 'l-banner'), false);
    assert.equal(await hidden(page, 'l-lead'), true);
    assert.equal(await page.getAttribute('#l-banner', 'class'), 'banner bad');
    assert.equal(await page.textContent('#l-banner .title'), 'Вход не удался');
    assert.equal(await hidden(page, 'r-banner'), true);
    await host.emit(next('reset_errors'));
    assert.equal(await hidden(page, 'auth-tabs'), true);
    assert.equal(await hidden(page, 'l-banner'), true);
    assert.equal(await hidden(page, 'l-lead'), false);
    assert.equal(await page.textContent('#auth .bot-name'), '@orteg_dev_bot');
  });
});

// The account signed in is the one the forms speak of once the player signs out: the login's
// nick is the account's, and "Забыли пароль?" takes it, whatever was typed before the sign-in.
// A nick typed after the sign-out is the player's word and is taken as before. ("Забыли пароль?"
// after a registration and a sign-out took the nick last typed in the login form.)
test('"Забыли пароль?" after a sign-out takes the nick of the account signed in', async () => {
  const account = fixture('idle_news').nick;
  const register = async (session) => {
    const {page} = session;
    await page.click('#tab-reg');
    await fill(page, {'r-code': 'AB12-CD34-EF56-GH78', 'r-user': account,
                      'r-pass': 'long enough', 'r-pass2': 'long enough'});
    await tick(page, 'r-terms', true);
    await tick(page, 'r-consent', true);
    await page.click('#r-go');
    assert.equal((await sentOf(session, 'register')).length, 1);
    await session.host.emit(next('login_form', (v) => {
      v.form.on = 'register';
      v.form.busy = true;
    }));
  };
  const cases = [
    {name: 'registered after a refused login', start: 'login_form', before: async (session) => {
      await fill(session.page, {'l-user': 'Someone', 'l-pass': 'secret'});
      await session.page.click('#l-go');
      await session.host.emit(next('login_busy'));
      await session.host.emit(next('login_form', (v) => {
        v.form.errors = [{field: 'password', text: 'Неверный ник или пароль'}];
      }));
      await register(session);
    }, reset: account},
    {name: 'registered after a reset begun', start: 'login_form', before: async (session) => {
      await fill(session.page, {'l-user': 'Someone'});
      await session.page.click('#forgot');
      await fill(session.page, {'n-user': 'Other'});
      await session.page.click('#reset-back');
      await register(session);
    }, reset: account},
    {name: 'a kept session', start: 'idle_news', reset: account},
    {name: 'a nick typed after the sign-out', start: 'login_form', before: register,
     after: {'l-user': ' Typed '}, reset: 'Typed'},
  ];
  for (const c of cases) {
    await withPage({view: next(c.start)}, async (session) => {
      const {page, host} = session;
      if (c.before) await c.before(session);
      await host.emit(next('idle_news'));
      await host.emit(next('login_form'));
      assert.equal(await value(page, 'l-user'), account, c.name);
      if (c.after) await fill(page, c.after);
      await page.click('#forgot');
      assert.equal(await value(page, 'n-user'), c.reset, c.name);
      assert.equal(await active(page), 'n-code', c.name);
    });
  }
});

test('"Забыли пароль?" carries the nick over and focuses the next empty field', async () => {
  await withPage({view: fixture('login_form')}, async ({page}) => {
    await fill(page, {'l-user': '  Steve  '});
    await page.click('#forgot');
    assert.equal(await hidden(page, 'f-reset'), false);
    assert.equal(await value(page, 'n-user'), 'Steve');
    assert.equal(await active(page), 'n-code');
    // A reset nick of the player's own stays.
    await page.click('#reset-back');
    assert.equal(await active(page), 'l-user');
    await fill(page, {'l-user': 'Other'});
    await page.click('#forgot');
    assert.equal(await value(page, 'n-user'), 'Steve');
  });
  await withPage({view: fixture('login_form')}, async ({page}) => {
    await page.click('#forgot');
    assert.equal(await value(page, 'n-user'), '');
    assert.equal(await active(page), 'n-user');
  });
});

test('the links send their act, navigate nowhere and tick nothing', async () => {
  await withPage({view: fixture('login_form')}, async (session) => {
    const {page} = session;
    const address = page.url();
    await page.click('#to-reg');
    assert.equal(await active(page), 'r-code');
    for (const doc of ['rules', 'consent', 'privacy']) await page.click(`[data-doc="${doc}"]`);
    assert.equal(await page.isChecked('#r-terms'), false);
    assert.equal(await page.isChecked('#r-consent'), false);
    assert.equal(page.url(), address);
    await tick(page, 'r-terms', true);
    assert.match(await page.getAttribute('#r-terms-box', 'class'), /\bis-on\b/);
    await tick(page, 'r-terms', false);
    assert.doesNotMatch(await page.getAttribute('#r-terms-box', 'class'), /\bis-on\b/);
    await page.click('#tab-login');
    await page.click('#forgot');
    await page.click('#reset-bot');
    assert.deepEqual(await sentOf(session, 'account_act'),
                     [{act: 'rules'}, {act: 'consent'}, {act: 'privacy'}, {act: 'bot'}]);
  });
});

test('a Russian letter in the password warns and a matching repetition ticks', async () => {
  await withPage({view: fixture('login_form')}, async (session) => {
    const {page} = session;
    await page.click('#tab-reg');
    await page.fill('#r-pass', 'passwоrd');  // the "о" is Cyrillic
    assert.equal(await hidden(page, 'r-pass-warn'), false);
    assert.equal(await page.textContent('#r-pass-warn'),
                 'Пароль набран русскими буквами — проверьте раскладку. Если так и задумано, он подойдёт');
    await page.fill('#r-pass', 'password');
    assert.equal(await hidden(page, 'r-pass-warn'), true);
    await page.fill('#r-pass2', 'passwor');
    assert.equal(await hidden(page, 'r-pass2-ok'), true);
    await page.fill('#r-pass2', 'password');
    assert.equal(await hidden(page, 'r-pass2-ok'), false);
    // The warning never blocks: a password in Russian letters is sent as typed.
    await fill(page, {'r-code': 'A', 'r-user': 'B', 'r-pass': 'Ёжик', 'r-pass2': 'Ёжик'});
    assert.equal(await hidden(page, 'r-pass-warn'), false);
    await tick(page, 'r-terms', true);
    await tick(page, 'r-consent', true);
    await page.click('#r-go');
    assert.equal((await sentOf(session, 'register'))[0].password, 'Ёжик');
    // The password stays until the front answers, and its warning with it.
    assert.equal(await hidden(page, 'r-pass-warn'), false);
    // The eye shows the password and hides it again.
    await page.click('#r-pass-box .eye');
    assert.equal(await page.getAttribute('#r-pass', 'type'), 'text');
    assert.equal(await page.getAttribute('#r-pass-box .eye', 'aria-pressed'), 'true');
    assert.equal(await page.getAttribute('#r-pass-box .eye', 'aria-label'), 'Скрыть пароль');
    await page.click('#r-pass-box .eye');
    assert.equal(await page.getAttribute('#r-pass', 'type'), 'password');
    assert.equal(await page.getAttribute('#r-pass-box .eye', 'aria-label'), 'Показать пароль');
  });
});

// The page at the window's zoom: 1 on a screen of 1280 × 800 or more, 0.75 on one of 1024 × 600
// (the window then opens at 960 × 600, the page drawn at three quarters of its size).
const SCREENS = [[1, '1280x800'], [0.75, '1024x600']];
const zoomed = (page, zoom) => page.evaluate((z) => {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(`html { zoom: ${z}; }`);
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
}, zoom);

const box = (page, selector) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return {x: r.x, y: r.y, width: r.width, height: r.height};
}, selector);

// The panel hangs from its top: switching the tabs leaves the tabs where the pointer pressed
// them, and each card takes its own height, whatever the other one showed. (Back on "Вход" after
// the registration's errors, the login card kept the registration's height, its parts spread
// over an empty band.)
test('switching the tabs keeps the tabs in place and each card at its own height', async () => {
  const card = async (page) => {
    const panel = await box(page, '#auth');
    return {top: panel.y, height: panel.height, tabs: await box(page, '#auth-tabs')};
  };
  let rest = null;
  await withPage({view: fixture('login_form')}, async ({page}) => {
    const login = await card(page);
    await page.click('#tab-reg');
    const register = await card(page);
    rest = {login, register};
    assert.ok(register.height > login.height, `${register.height} ≤ ${login.height}`);
    assert.deepEqual(register.tabs, login.tabs);
    assert.equal(register.top, login.top);
    // The registration's own errors grow its card alone.
    await page.click('#r-go');
    const errors = await card(page);
    assert.ok(errors.height > register.height, 'the errors did not grow the card');
    await page.click('#tab-login');
    assert.deepEqual(await card(page), login, 'the login card after the registration\'s errors');
    await screenshot(page, 'signin-tabs-login-after-errors');
    await page.click('#tab-reg');
    assert.deepEqual(await card(page), errors, 'the registration card back');
  });
  // The front's verdicts on the registration, the same.
  await withPage({view: fixture('register_errors')}, async ({page}) => {
    const verdicts = await card(page);
    assert.equal(verdicts.top, rest.register.top);
    assert.ok(verdicts.height > rest.register.height, 'the verdicts did not grow the card');
    await page.click('#tab-login');
    assert.deepEqual(await card(page), rest.login, 'the login card beside the verdicts');
    // The hidden registration cannot be reached by Tab.
    await page.focus('#tab-login');
    const reached = [];
    for (let i = 0; i < 12; ++i) {
      await page.keyboard.press('Tab');
      reached.push(await active(page));
    }
    assert.ok(!reached.some((id) => /^r-/.test(id || '')), reached.join(' '));
    await page.click('#tab-reg');
    assert.deepEqual(await card(page), verdicts);
  });
});

// A press that shows errors grows the form below its fields, and a later press with fewer errors
// shrinks it there again: the fields above a new error line stay where the player left them. (The
// panel grew upwards from its foot: the registration's first field rose 85 px at an empty press
// and came back down at a later one.)
test('a press that shows errors leaves the fields above them in place', async () => {
  const cases = [
    {name: 'login', open: [], go: '#l-go', first: 'l-user', presses: [
      {}, {'l-user': 'Steve'}, {'l-pass': 'secret'}]},
    {name: 'register', open: ['#tab-reg'], go: '#r-go', first: 'r-code', presses: [
      {}, {'r-code': 'AB12-CD34-EF56-GH78', 'r-user': 'Steve'},
      {'r-pass': 'long enough', 'r-pass2': 'long enoug'}, {tick: 'r-terms'}]},
    {name: 'reset', open: ['#forgot'], go: '#n-go', first: 'n-user', presses: [
      {}, {'n-user': 'Steve', 'n-code': 'K7Q2-X9AB'}, {'n-pass': 'long enough'}]},
  ];
  for (const [zoom, screen] of SCREENS) {
    for (const c of cases) {
      await withPage({view: next('login_form')}, async ({page}) => {
        await zoomed(page, zoom);
        for (const selector of c.open) await page.click(selector);
        const first = await box(page, `#${c.first}`);
        const tabs = await box(page, '#auth-tabs');
        for (const [n, change] of c.presses.entries()) {
          for (const [id, typed] of Object.entries(change)) {
            if (id === 'tick') await tick(page, typed, true);
            else await page.fill(`#${id}`, typed);
          }
          await page.click(c.go);
          const where = `${c.name} at ${screen}, press ${n + 1}`;
          assert.deepEqual(await box(page, `#${c.first}`), first, `${where}: the first field moved`);
          assert.deepEqual(await box(page, '#auth-tabs'), tabs, `${where}: the tabs moved`);
          if (n === 0) {
            assert.notDeepEqual(await shownErrors(page, `f-${c.name === 'register' ? 'reg' : c.name}`),
                                {}, `${where}: no errors`);
            await screenshot(page, `signin-press-${c.name}-${screen}`, zoom);
          }
        }
      });
    }
  }
});

// Presses Tab (or Shift+Tab) until the focus is on `id`.
async function tabTo(page, id, key = 'Tab') {
  for (let i = 0; i < 25; ++i) {
    if ((await active(page)) === id) return;
    await page.keyboard.press(key);
  }
  assert.fail(`Tab never reached #${id}`);
}

test('each form is worked by the keyboard alone', async () => {
  await withPage({view: fixture('login_form')}, async (session) => {
    const {page} = session;
    const keys = page.keyboard;
    assert.equal(await active(page), 'l-user');
    await keys.type('Steve');
    await tabTo(page, 'l-pass');
    await keys.type('secret');
    await keys.press('Enter');
    assert.deepEqual(await sentOf(session, 'login'), [{username: 'Steve', password: 'secret'}]);

    await tabTo(page, 'tab-login', 'Shift+Tab');
    await keys.press('ArrowRight');
    assert.equal(await active(page), 'tab-reg');
    assert.equal(await hidden(page, 'f-reg'), false);
    await tabTo(page, 'r-code');
    await keys.type('AB12');
    await tabTo(page, 'r-user');
    await keys.type('Steve');
    await tabTo(page, 'r-pass');
    await keys.type('secret1');
    await tabTo(page, 'r-pass2');
    await keys.type('secret1');
    await tabTo(page, 'r-terms');
    await keys.press('Space');
    await tabTo(page, 'r-consent');
    await keys.press('Space');
    await tabTo(page, 'r-go');
    await keys.press('Enter');
    assert.deepEqual(await sentOf(session, 'register'), [{invite: 'AB12', username: 'Steve',
      password: 'secret1', acceptTerms: true, acceptConsent: true}]);

    await tabTo(page, 'tab-reg', 'Shift+Tab');
    await keys.press('ArrowLeft');
    assert.equal(await active(page), 'tab-login');
    await tabTo(page, 'forgot');
    await keys.press('Enter');
    assert.equal(await active(page), 'n-code');
    await keys.type('K7Q2');
    await tabTo(page, 'n-pass');
    await keys.type('fresh1');
    await tabTo(page, 'n-pass2');
    await keys.type('fresh1');
    await keys.press('Enter');
    assert.deepEqual(await sentOf(session, 'reset'),
                     [{username: 'Steve', code: 'K7Q2', password: 'fresh1'}]);
  });
});

test('long verdicts grow the panel downwards and keep it in the window', async () => {
  let plain = null;
  await withPage({view: fixture('login_form')}, async ({page}) => {
    plain = await box(page, '#auth');
  });
  for (const name of ['register_errors-long', 'login_banner-long', 'reset_errors-long']) {
    await withPage({view: fixture(name)}, async (session) => {
      const {page} = session;
      const grown = await box(page, '#auth');
      assert.equal(grown.y, plain.y, name);
      // The foot of the world's sign beside it, above the console.
      assert.ok(grown.y + grown.height <= 710.5, `${name}: the panel reaches ${grown.y + grown.height}`);
      assert.ok(grown.height > plain.height, `${name}: the panel did not grow`);
      assert.deepEqual(await spills(page), [], name);
      await checkPage(session, `signin-${name}`);
    });
  }
});

// The contrast ratio of two sRGB colours "rgb(r, g, b)" (alpha ignored).
function contrast(a, b) {
  const lum = (text) => {
    const [r, g, b] = text.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('a panel that scrolls shows that it goes on: a visible thumb and a fade at the fold',
     async () => {
  const fold = (page) => page.evaluate(() => {
    const auth = document.getElementById('auth');
    const go = document.querySelector('#auth form:not([hidden]) .btn-primary');
    return {
      scrolls: auth.scrollHeight > auth.clientHeight + 1,
      buttonSeen: go.getBoundingClientRect().bottom <= auth.getBoundingClientRect().bottom,
      more: auth.classList.contains('is-more'),
      fade: getComputedStyle(auth, '::after').opacity,
      thumb: getComputedStyle(auth).scrollbarColor.split(/ (?=rgb)/)[0],
      ground: getComputedStyle(document.documentElement).getPropertyValue('--ink-0').trim(),
    };
  });
  const settled = (page) => page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));
  for (const name of ['register_errors', 'register_errors-long', 'reset_errors-long']) {
    await withPage({view: fixture(name)}, async (session) => {
      const {page} = session;
      // The page marks the fold once it has measured the panel, which a busy machine may do
      // after the first frame: wait for the mark (its absence still fails below), then for the
      // fade it starts.
      await page.waitForFunction(() => document.getElementById('auth').classList.contains('is-more'))
          .catch(() => {});
      await settled(page);
      const top = await fold(page);
      assert.ok(top.scrolls, `${name}: no fold`);
      assert.ok(top.buttonSeen, `${name}: the button went below the fold`);
      assert.ok(top.more, `${name}: no fade at the fold`);
      assert.equal(top.fade, '1', name);
      const ground = top.ground.replace(/^#(..)(..)(..)$/,
          (_, r, g, b) => `rgb(${[r, g, b].map((h) => parseInt(h, 16)).join(', ')})`);
      assert.ok(contrast(top.thumb, ground) >= 3,
                `${name}: the thumb ${top.thumb} stands ${contrast(top.thumb, ground)}:1 out`);
      await checkPage(session, `signin-fold-${name}`);
      // At the end of the panel nothing more lies below: the fade goes.
      await page.evaluate(() => {
        const auth = document.getElementById('auth');
        auth.scrollTop = auth.scrollHeight;
      });
      await page.waitForFunction(() => !document.getElementById('auth').classList.contains('is-more'));
      await settled(page);
      assert.equal((await fold(page)).fade, '0', name);
      await checkPage(session, `signin-fold-${name}-end`);
      // The fade follows the content on its own: without motion it changes at once.
      await page.emulateMedia({reducedMotion: 'reduce'});
      await page.evaluate(() => {
        const auth = document.getElementById('auth');
        auth.scrollTop = 0;
      });
      await page.waitForFunction(() => document.getElementById('auth').classList.contains('is-more'));
      assert.deepEqual(await page.evaluate(() => document.getAnimations()
          .filter((a) => a instanceof CSSTransition && a.playState === 'running')
          .map((a) => a.transitionProperty)), [], `${name}: the fade moves under reduced motion`);
      assert.equal((await fold(page)).fade, '1', name);
      await page.emulateMedia({reducedMotion: null});
    });
  }
  // A panel that fits shows no fade, whatever form is in front.
  await withPage({view: fixture('login_form')}, async ({page}) => {
    for (const press of [null, '#tab-reg', '#tab-login', '#forgot']) {
      if (press) await page.click(press);
      assert.equal((await fold(page)).more, false, `${press}: a fade on a panel that fits`);
    }
  });
});

// Every form's submit button stays whole in view whatever the form holds: every error of the
// page's own check at once, the front's verdicts, long ones, a note of a document that did not
// open; at the window's size and at the smallest zoom the window opens at (0.75, on a screen of
// 960 × 600 or less), at the top of the panel and scrolled to its end. ("Создать аккаунт" went
// below the fold behind the panel's scroll.)
test('the submit button stays in view whatever the form holds, at every zoom', async () => {
  const states = [
    {name: 'login_form', press: ['#tab-reg', '#r-go'], go: 'r-go'},
    {name: 'login_form', press: ['#tab-reg'], fill: {'r-pass2': 'x'}, then: ['#r-go'],
     go: 'r-go'},
    {name: 'register_errors', go: 'r-go'},
    {name: 'register_errors-long', go: 'r-go'},
    {name: 'register_unopened', press: ['#r-go'], go: 'r-go'},
    {name: 'login_banner-long', press: ['#l-go'], go: 'l-go'},
    {name: 'reset_errors-long', go: 'n-go'},
  ];
  // Where the button is seen: whole inside the panel and the window, and its middle on top.
  const seen = (page, id, zoom) => page.evaluate(([i, z]) => {
    const go = document.getElementById(i).getBoundingClientRect();
    const auth = document.getElementById('auth').getBoundingClientRect();
    const middle = document.elementFromPoint((go.left + go.right) / 2, (go.top + go.bottom) / 2);
    return {
      inPanel: go.top >= auth.top && go.bottom <= auth.bottom + 0.5,
      inWindow: go.top >= 0 && go.bottom <= 800 * z + 0.5,
      onTop: !!middle && middle.closest(`#${i}`) !== null,
    };
  }, [id, zoom]);
  const all = {inPanel: true, inWindow: true, onTop: true};
  for (const zoom of [1, 0.75]) {
    for (const c of states) {
      await withPage({view: fixture(c.name)}, async ({page}) => {
        await page.evaluate((z) => {
          const sheet = new CSSStyleSheet();
          sheet.replaceSync(`html { zoom: ${z}; }`);
          document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
        }, zoom);
        for (const selector of c.press || []) await page.click(selector);
        if (c.fill) await fill(page, c.fill);
        for (const selector of c.then || []) await page.click(selector);
        const where = `${c.name} ${JSON.stringify(c.press || [])} at ${zoom}`;
        assert.deepEqual(await seen(page, c.go, zoom), all, where);
        await page.evaluate(() => {
          const auth = document.getElementById('auth');
          auth.scrollTop = auth.scrollHeight;
        });
        assert.deepEqual(await seen(page, c.go, zoom), all, `${where}, scrolled to the end`);
      });
    }
  }
});

test('the login form spreads its spare height and its link wraps flush', async () => {
  // The gaps between the login form's visible parts, top to bottom, the button's last.
  const gaps = (page) => page.evaluate(() => {
    const parts = [...document.getElementById('f-login').children]
        .filter((el) => el.checkVisibility()).map((el) => el.getBoundingClientRect());
    return parts.slice(1).map((r, i) => Math.round(r.top - parts[i].bottom));
  });
  for (const [name, press] of [['login_form', null], ['register_errors', '#tab-login'],
                               ['login_banner', null]]) {
    await withPage({view: fixture(name)}, async ({page}) => {
      if (press) await page.click(press);
      const g = await gaps(page);
      const button = g.at(-1);
      assert.ok(button <= Math.max(...g.slice(0, -1)),
                `${name}: the spare height is one band above the button: ${g.join(', ')}`);
    });
  }
  // "Ввести код" at the start of a line stands at the text's own left edge, at any width that
  // sends it there.
  await withPage({view: fixture('login_form')}, async ({page}) => {
    const starts = await page.evaluate(() => {
      const block = document.querySelector('#f-login .auth-new');
      const link = document.getElementById('to-reg');
      const left = block.getBoundingClientRect().left + parseFloat(getComputedStyle(block).paddingLeft);
      const out = [];
      for (let width = 360; width >= 120; width -= 4) {
        block.style.width = `${width}px`;
        const prose = document.createRange();
        prose.selectNodeContents(block);
        prose.setEndBefore(link);
        const lines = [...prose.getClientRects()];
        const lastTop = Math.max(...lines.map((r) => r.top));
        const own = link.getBoundingClientRect();
        if (own.top > lastTop + 8) {
          out.push({width, indent: Math.round((own.left - left) * 10) / 10});
        }
      }
      block.style.width = '';
      return out;
    });
    assert.ok(starts.length > 0, 'no width sends the link to a line of its own');
    for (const s of starts) assert.equal(s.indent, 0, `at ${s.width} px the link is indented`);
  });
});

test('each form passes the page check, with and without the front\'s verdicts', async () => {
  const states = [
    ['login_form', null], ['login_form', '#tab-reg'], ['reset_form', null],
    ['login_banner', null], ['register_errors', null], ['reset_errors', null],
    ['login_busy', null], ['reset_busy', null], ['register_locked', null],
  ];
  for (const [name, press] of states) {
    await withPage({view: fixture(name)}, async (session) => {
      if (press) await session.page.click(press);
      const shot = press ? `${name}-${press.slice(1)}` : name;
      await checkPage(session, `signin-${shot}`);
    });
  }
  // The page's own errors on every form.
  await withPage({view: fixture('login_form')}, async (session) => {
    const {page} = session;
    await page.click('#l-go');
    await checkPage(session, 'signin-login-own-errors');
    await page.click('#tab-reg');
    await page.fill('#r-pass2', 'x');
    await page.fill('#r-pass', 'пароль');
    await page.click('#r-go');
    await checkPage(session, 'signin-register-own-errors');
    await page.click('#tab-login');
    await page.click('#forgot');
    await page.fill('#n-user', '');
    await page.click('#n-go');
    await checkPage(session, 'signin-reset-own-errors');
  });
});

// Fields that stand side by side keep their boxes level at every zoom the window opens at (the
// page is zoomed to fit screens down to 960 × 600), also when one label takes two lines, as a
// label does where the zoomed letters come out a little wider, and with an error under one.
test('side by side fields stay level at every zoom, a label of two lines included', async () => {
  const forms = [
    {open: ['#tab-reg'], pairs: [['r-pass-box', 'r-pass2-box']]},
    {open: ['#forgot'], pairs: [['n-user-box', 'n-code-box'], ['n-pass-box', 'n-pass2-box']]},
  ];
  const level = (page, pair) => page.evaluate((ids) => ids.map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return {top: Math.round(r.top * 4) / 4, bottom: Math.round(r.bottom * 4) / 4,
            inside: r.right <= document.getElementById('auth').getBoundingClientRect().right};
  }), pair);
  for (const zoom of [0.75, 0.8, 0.9, 1]) {
    for (const form of forms) {
      await withPage({view: fixture('login_form')}, async ({page}) => {
        await page.evaluate((z) => {
          const sheet = new CSSStyleSheet();
          sheet.replaceSync(`html { zoom: ${z}; }`);
          document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
        }, zoom);
        for (const selector of form.open) await page.click(selector);
        for (const pair of form.pairs) {
          const where = `${pair.join(' and ')} at ${zoom}`;
          const [a, b] = await level(page, pair);
          assert.deepEqual(b, a, where);
          // The first label of the pair grows to two lines, and the first field shows an error.
          await page.evaluate(([first]) => {
            const field = document.getElementById(first).closest('.field');
            field.querySelector('.lbl').append(' и ещё несколько слов, чтобы строка перенеслась');
            const err = field.querySelector('.err');
            if (err) {
              err.textContent = 'Ошибка';
              err.hidden = false;
            }
          }, pair);
          const [c, d] = await level(page, pair);
          assert.deepEqual(d, c, `${where}, a long label`);
          assert.ok(c.inside && d.inside, `${where}: the boxes stay inside the panel`);
        }
      });
    }
  }
});


// The lines a label's text takes: its pieces' boxes, those that start more than half a line
// below the one before counted apart.
const labelLines = (page, input) => page.evaluate((i) => {
  const range = document.createRange();
  range.selectNodeContents(document.querySelector(`label[for="${i}"]`));
  const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top)
      .sort((a, b) => a - b);
  return tops.filter((top, n) => n === 0 || top - tops[n - 1] > 5).length;
}, input);

// A label beside another keeps to one line, as its neighbour does, at every zoom the window
// opens at. ("НОВЫЙ ПАРОЛЬ от 8 знаков" left "знаков" alone on a second line.)
test('the labels of side by side fields keep to one line at every zoom', async () => {
  const forms = [
    {view: 'login_form', open: ['#forgot'], pairs: [['n-user', 'n-code'], ['n-pass', 'n-pass2']],
     shot: 'reset'},
    {view: 'login_form', open: ['#tab-reg'], pairs: [['r-pass', 'r-pass2']], shot: 'register'},
  ];
  for (const [zoom, screen] of [...SCREENS, [0.8, '1024x640'], [0.9, '1152x864']]) {
    for (const form of forms) {
      await withPage({view: fixture(form.view)}, async ({page}) => {
        await zoomed(page, zoom);
        for (const selector of form.open) await page.click(selector);
        for (const pair of form.pairs) {
          for (const input of pair) {
            assert.equal(await labelLines(page, input), 1, `${input}'s label at ${screen}`);
          }
        }
        await screenshot(page, `signin-labels-${form.shot}-${screen}`, zoom);
      });
    }
  }
});

// After a press on an empty registration every error it shows is read where it stands: inside
// the window and the panel, none under the held button, with nothing to scroll to. As the
// player mends the fields one by one, nothing of the form moves under the pointer. ("Нужно
// согласие…" lay under "Создать аккаунт", and each error that left moved the form down.)
test('an empty registration shows every error at once, and the form holds still as they leave',
     async () => {
  const errors = (page) => page.evaluate(() => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return {top: r.top, bottom: r.bottom, left: r.left, right: r.right};
    };
    const auth = document.getElementById('auth');
    const shown = [...document.querySelectorAll('#f-reg .err')]
        .filter((el) => el.checkVisibility({visibilityProperty: true}));
    return {
      auth: box(auth),
      go: box(document.getElementById('r-go')),
      scrolls: auth.scrollHeight > auth.clientHeight + 1,
      errors: shown.map((el) => {
        const r = box(el);
        const middle = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        return {id: el.id, ...r, onTop: !!middle && el.contains(middle)};
      }),
    };
  });
  const places = (page) => page.evaluate(() => [...document.querySelectorAll(
      '#auth-tabs, #f-reg input, #f-reg .check, #f-reg .lbl, #r-go')].map((el) => {
    const r = el.getBoundingClientRect();
    return {what: el.id || el.textContent, left: r.left, top: r.top};
  }));
  // What moved by more than a pixel's rounding.
  const moved = (now, before) => now.filter((p, i) => Math.abs(p.left - before[i].left) > 1 ||
      Math.abs(p.top - before[i].top) > 1).map((p) => p.what);
  for (const [zoom, screen] of SCREENS) {
    await withPage({view: fixture('login_form')}, async ({page}) => {
      await zoomed(page, zoom);
      await page.click('#tab-reg');
      await page.click('#r-go');
      const seen = await errors(page);
      await screenshot(page, `signin-register-empty-${screen}`, zoom);
      assert.deepEqual(seen.errors.map((e) => e.id),
                       ['r-code-err', 'r-user-err', 'r-pass-err', 'r-terms-err', 'r-consent-err'],
                       screen);
      assert.equal(seen.scrolls, false, `${screen}: the panel scrolls`);
      for (const e of seen.errors) {
        const where = `${e.id} at ${screen}`;
        assert.ok(e.top >= 0 && e.bottom <= 800 * zoom + 0.5, `${where}: outside the window`);
        assert.ok(e.top >= seen.auth.top && e.bottom <= seen.auth.bottom + 0.5,
                  `${where}: outside the panel`);
        assert.ok(e.bottom <= seen.go.top + 0.5 || e.top >= seen.go.bottom - 0.5,
                  `${where}: under the button`);
        assert.ok(e.onTop, `${where}: something lies over it`);
      }
      // Each mend takes its error away and moves nothing.
      const before = await places(page);
      const steps = [
        ['r-code-err', () => fill(page, {'r-code': 'AB12-CD34-EF56-GH78'})],
        ['r-user-err', () => fill(page, {'r-user': 'Steve'})],
        ['r-pass-err', () => fill(page, {'r-pass': 'long enough', 'r-pass2': 'long enough'})],
        ['r-terms-err', () => tick(page, 'r-terms', true)],
        ['r-consent-err', () => tick(page, 'r-consent', true)],
      ];
      for (const [gone, mend] of steps) {
        await mend();
        const left = (await errors(page)).errors.map((e) => e.id);
        assert.ok(!left.includes(gone), `${gone} at ${screen}: still shown`);
        assert.deepEqual(moved(await places(page), before), [], `${gone} at ${screen}: moved`);
      }
      await screenshot(page, `signin-register-mended-${screen}`, zoom);
    });
  }
});

// A press whose errors cannot all fit (a document's note that did not open stands among them)
// brings the first one's field into the panel's view, wherever the panel was scrolled to.
test('a press whose errors do not fit shows the first of them', async () => {
  for (const [zoom, screen] of SCREENS) {
    await withPage({view: fixture('register_unopened')}, async ({page}) => {
      await zoomed(page, zoom);
      // The first press makes the panel scroll; the player goes down to its button and presses
      // again.
      await page.click('#r-go');
      await page.evaluate(() => {
        const auth = document.getElementById('auth');
        auth.scrollTop = auth.scrollHeight;
      });
      await page.click('#r-go');
      const seen = await page.evaluate(() => {
        const auth = document.getElementById('auth').getBoundingClientRect();
        const field = document.getElementById('r-code').closest('.field').getBoundingClientRect();
        return {inView: field.top >= auth.top - 0.5 && field.bottom <= auth.bottom + 0.5,
                scrolls: document.getElementById('auth').scrollHeight >
                    document.getElementById('auth').clientHeight + 1};
      });
      assert.ok(seen.scrolls, `${screen}: the errors fit, so this shows nothing`);
      assert.ok(seen.inView, `${screen}: the first error's field is out of view`);
      await screenshot(page, `signin-register-first-error-${screen}`, zoom);
    });
  }
});
