// The shell's script interface (app/shell.js) over the Windows web view's channel
// (desktop/windows/web_message.cpp), in Chromium, WebView2's engine: the script the view places
// in every document, as the view puts it together, with a stand-in of the runtime's
// `chrome.webview` in front of it that records what the page posts and hands messages in as the
// runtime's PostWebMessageAsJson does (its `data` the parsed value).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {chromium} from 'playwright-core';

const CHROMIUM = process.env.ORTEG_CHROMIUM || '/usr/bin/chromium-headless-shell';
const TOKEN = '0123456789abcdef0123456789abcdef';

// The pieces of the placed script, read from the view's own source, so that this is the text the
// view places and no copy of it.
function placedScript() {
  const source = fs.readFileSync(path.resolve('desktop/windows/web_message.cpp'), 'utf8');
  const piece = (name) => {
    const raw = source.match(new RegExp(`${name} = R"js\\(([\\s\\S]*?)\\)js";`));
    if (raw) return raw[1];
    const plain = source.match(new RegExp(`${name} = "((?:[^"\\\\]|\\\\.)*)";`));
    assert.ok(plain, `web_message.cpp has no ${name}`);
    return JSON.parse(`"${plain[1]}"`);
  };
  const shell = fs.readFileSync(path.resolve('app/shell.js'), 'utf8')
                    .replace(`'orteg-frame-token'`, `'${TOKEN}'`);
  return piece('kTopOnly') + piece('kChannel') + shell + piece('kTopOnlyEnd');
}

// The runtime's object in every frame, as the runtime makes it before any script.
const RUNTIME = `(() => {
  const target = new EventTarget();
  const sent = [];
  window.chrome = {webview: {
    postMessage: (message) => sent.push(JSON.parse(JSON.stringify(message))),
    addEventListener: target.addEventListener.bind(target),
  }};
  window.runtime = {
    sent,
    post: (data) => target.dispatchEvent(new MessageEvent('message', {data})),
  };
})();`;

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  await browser?.close();
});

async function withPage(body) {
  const context = await browser.newContext();
  try {
    await context.addInitScript(RUNTIME);
    await context.addInitScript(placedScript());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.setContent('<!doctype html><iframe srcdoc="<p>frame</p>"></iframe>');
    await body(page);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
}

test('a call travels with its id and token and settles with its reply', async () => {
  await withPage(async (page) => {
    const result = await page.evaluate(async () => {
      const pending = window.shell.invoke('sign_in', {login: 'игрок', password: 'пароль'});
      const [call] = window.runtime.sent;
      window.runtime.post({reply: call.id, value: {ok: true}});
      return {call, value: await pending};
    });
    assert.equal(result.call.name, 'sign_in');
    assert.equal(result.call.frame, TOKEN);
    assert.equal(result.call.args.login, 'игрок');
    // The password as the numbers of its UTF-8 bytes, never as a text.
    assert.deepEqual(result.call.args.password,
                     [...Buffer.from('пароль', 'utf8')].map((byte) => byte));
    assert.match(result.call.id, /^[0-9a-z]+:1$/);
    assert.deepEqual(result.value, {ok: true});
  });
});

test('a refusal rejects with its text', async () => {
  await withPage(async (page) => {
    const message = await page.evaluate(async () => {
      const pending = window.shell.invoke('view', {});
      window.runtime.post({reply: window.runtime.sent[0].id, error: 'the page may not'});
      return pending.then(() => 'settled', (error) => error.message);
    });
    assert.equal(message, 'the page may not');
  });
});

test('a reply meant for another call or document settles nothing', async () => {
  await withPage(async (page) => {
    const outcome = await page.evaluate(async () => {
      let settled = 'waiting';
      window.shell.invoke('view', {}).then(() => { settled = 'resolved'; },
                                           () => { settled = 'rejected'; });
      const id = window.runtime.sent[0].id;
      const number = id.slice(id.indexOf(':'));
      // The same number from the document before, another number, a number as no text.
      window.runtime.post({reply: 'other' + number, value: 1});
      window.runtime.post({reply: id + '0', value: 1});
      window.runtime.post({reply: 1, value: 1});
      await new Promise((resolve) => setTimeout(resolve, 0));
      const before = settled;
      window.runtime.post({reply: id, value: 2});
      window.runtime.post({reply: id, error: 'late'});  // a second reply: nothing
      await new Promise((resolve) => setTimeout(resolve, 0));
      return {before, after: settled};
    });
    assert.deepEqual(outcome, {before: 'waiting', after: 'resolved'});
  });
});

test('an event reaches its listeners as a parsed value', async () => {
  await withPage(async (page) => {
    const heard = await page.evaluate(async () => {
      const heard = [];
      const listening = window.shell.listen('view', (value) => heard.push(value));
      const [call] = window.runtime.sent;
      window.runtime.post({reply: call.id, value: null});
      await listening;
      window.runtime.post({event: 'view', payload: '{"title":"</script>"}'});
      window.runtime.post({event: 'other', payload: '{}'});
      window.runtime.post({event: 'view', payload: 7});  // no text: not an event
      return {call, heard};
    });
    assert.equal(heard.call.name, 'shell:listen');
    assert.deepEqual(heard.call.args, {event: 'view'});
    assert.deepEqual(heard.heard, [{title: '</script>'}]);
  });
});

test('the page cannot replace the channel, and a frame within gets nothing', async () => {
  await withPage(async (page) => {
    const kept = await page.evaluate(async () => {
      const channel = window.webkit;
      try {
        window.webkit = {messageHandlers: {}};
      } catch {}
      try {
        delete window.webkit;
      } catch {}
      return window.webkit === channel && Object.isFrozen(channel.messageHandlers.shell);
    });
    assert.equal(kept, true);
    const frame = page.frames().find((each) => each !== page.mainFrame());
    assert.ok(frame);
    const inside = await frame.evaluate(() => ({
      shell: 'shell' in window,
      webkit: 'webkit' in window,
      runtime: 'chrome' in window,
    }));
    assert.deepEqual(inside, {shell: false, webkit: false, runtime: true});
  });
});
