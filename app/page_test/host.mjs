// The fake host: the shell's own script interface (app/shell.js, `window.shell`) on a recording
// backend in the test instead of the native side. Every call the page makes is recorded in
// order; each is read exactly as the program's command dispatcher reads it, by the protocol's
// listing that the program's command table writes (protocol.mjs), and a call that the dispatcher
// would refuse (unknown name, missing key, wrong type, number out of range, unknown spelling) is
// rejected and kept in `refusals`, which fails the test (harness.mjs).
//
// `view` is answered from the test's view, and `emit` delivers a view as the shell's "view"
// event does.
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {refusal, SECRET_KEYS} from './protocol.mjs';

export {COMMANDS, refusal} from './protocol.mjs';

// The shell's own script interface, app/shell.js, placed before any script of the page as the
// shell places it, on a channel to the test instead of the web view's message handler. Two
// things differ from the program, each replaced in the script's text: the address of a custom
// scheme is its http form (the one the policy admits besides the scheme's own, which Chromium
// cannot load; under the Windows mark it is exactly the Windows shell's), and whether the window
// draws its own caption is the test's to say.
const SHELL_SCRIPT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../shell.js');

function replaceOnce(text, from, to) {
  const at = text.indexOf(from);
  if (at < 0 || text.indexOf(from, at + 1) >= 0) {
    throw new Error(`app/shell.js changed: "${from}" is not there exactly once`);
  }
  return text.slice(0, at) + to + text.slice(at + from.length);
}

function shellScript(ownCaption) {
  let text = fs.readFileSync(SHELL_SCRIPT, 'utf8');
  text = replaceOnce(text, 'const address = (hash, scheme) => `${scheme}://localhost/${hash}`;',
                     'const address = (hash, scheme) => `http://${scheme}.localhost/${hash}`;');
  text = replaceOnce(text, 'ownCaption: false}', `ownCaption: ${ownCaption === true}}`);
  return text;
}

// Runs in the page first: the channel the shell's script finds, and the tests' record of what
// the policy refused, kept from the first moment.
function channel(binding, secretKeys) {
  const call = window[binding];
  // The names of the calls in the order the page made them, kept as each is made.
  const posted = [];
  Object.defineProperty(window, '__posted', {value: posted});
  // Arguments travel as JSON, and the reply comes back parsed, as through the web view.
  const postMessage = (message) => {
    posted.push(String(message.name));
    // The shell's script sends a password as the numbers of its UTF-8 bytes, which the native
    // side reads back into a text (null when they are none): so does this host.
    const args = message.args;
    for (const key of secretKeys) {
      if (!args || typeof args !== 'object' || !Array.isArray(args[key])) continue;
      const bytes = args[key];
      try {
        if (!bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) throw new Error();
        args[key] = new TextDecoder('utf-8', {fatal: true}).decode(new Uint8Array(bytes));
      } catch {
        args[key] = null;
      }
    }
    let text;
    try {
      text = JSON.stringify(message.args);
    } catch (error) {
      return Promise.reject(error);
    }
    return call(String(message.name), text === undefined ? 'null' : text)
        .then((reply) => JSON.parse(reply));
  };
  window.webkit = {messageHandlers: {shell: {postMessage}}};
  const violations = [];
  Object.defineProperty(window, '__violations', {value: violations});
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample,
                     source: e.sourceFile, line: e.lineNumber});
  });
}

let bindings = 0;

export class FakeHost {
  // `view`: the reply to the page's `view` (a view object, or a JSON text); `hold`: keep the
  // reply until `releaseView`; `holdListen`: keep the replies of `shell:listen` until
  // `releaseListen`; `fail`: command names the host fails on purpose (not refusals:
  // the shell or the program failing, as when the web view has no channel); `ownCaption`: what
  // the interface says about the window's caption.
  constructor({view = null, hold = false, holdListen = false, fail = [], ownCaption = false} = {}) {
    this.view = view;
    this.fail = new Set(fail);
    this.ownCaption = ownCaption;
    this.calls = [];
    this.refusals = [];
    this.listened = new Set();
    this.page = null;
    this.held = null;
    this.heldListen = null;
    if (holdListen) {
      this.heldListen = {};
      this.heldListen.promise = new Promise((resolve) => { this.heldListen.resolve = resolve; });
    }
    if (hold) {
      this.held = {};
      this.held.promise = new Promise((resolve) => { this.held.resolve = resolve; });
    }
    this.binding = `__hostCall${++bindings}`;
    this.waiters = [];
  }

  // Places the interface in every document of the page.
  async attach(page) {
    this.page = page;
    await page.exposeFunction(this.binding, (name, text) => this.handle(name, text));
    await page.addInitScript({
      content: `(${channel})(${JSON.stringify(this.binding)}, ${JSON.stringify(SECRET_KEYS)});\n` +
          shellScript(this.ownCaption),
    });
  }

  async handle(name, text) {
    const args = JSON.parse(text);
    this.calls.push({name, args});
    this.wake();
    const why = refusal(name, args);
    if (why) {
      this.refusals.push({name, args, why});
      throw new Error(why);
    }
    if (this.fail.has(name)) throw new Error(`${name} failed on purpose`);
    if (name === 'shell:listen') {
      if (this.heldListen) await this.heldListen.promise;
      this.listened.add(args.event);
    }
    if (name === 'shell:unlisten') this.listened.delete(args.event);
    if (name !== 'view') return 'null';
    if (this.held) await this.held.promise;
    const view = this.held ? this.held.view : this.view;
    return typeof view === 'string' ? view : JSON.stringify(view);
  }

  // Lets the held `shell:listen` replies go.
  releaseListen() {
    this.heldListen.resolve();
  }

  // Lets the held `view` reply go, with this view.
  releaseView(view) {
    this.held.view = view;
    this.held.resolve();
  }

  // Delivers a view to the page as the "view" event, as the shell does: only while the page
  // listens, as JSON text that the shell's script parses.
  async emit(view) {
    if (!this.listened.has('view')) return;
    const text = typeof view === 'string' ? view : JSON.stringify(view);
    await this.page.evaluate(([e, payload]) => window.shell.deliver(e, payload), ['view', text]);
  }

  // The names of the calls so far, or the calls of one name.
  names() { return this.calls.map((c) => c.name); }
  callsOf(name) { return this.calls.filter((c) => c.name === name).map((c) => c.args); }

  // Resolves once a call satisfies `test` (a name, or a function of the call).
  until(test) {
    const match = typeof test === 'string' ? (c) => c.name === test : test;
    return this.whenever(() => this.calls.some(match));
  }

  // Resolves once `n` calls of `name` have arrived.
  untilCount(name, n) {
    return this.whenever(() => this.callsOf(name).length >= n);
  }

  whenever(ready) {
    if (ready()) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push({ready, resolve}));
  }

  wake() {
    this.waiters = this.waiters.filter(({ready, resolve}) => {
      if (!ready()) return true;
      resolve();
      return false;
    });
  }
}
