// The window shell's interface in the page, placed by the shell at document start in the top
// frame, before any script of the page runs. It makes one global object, `window.shell`:
//
//   shell.invoke(name, args)   a command by name with an object of arguments; a promise of the
//                              command's reply (refused calls reject with the shell's reason)
//   shell.listen(event, fn)    calls fn with each payload of the event; a promise, settled once
//                              the listener is in place, of the function that removes it
//   shell.unlisten(event, fn)  removes that listener
//   shell.address(hash, scheme)  the address under which the view reaches a custom scheme
//   shell.dragRegion           the attribute that makes an element a handle for moving the window
//   shell.ownCaption           whether the window draws a caption of its own (false: frameless)
//
// Every call travels through the view's message handler "shell" with the window's frame token;
// the native side decides what it may reach. The handler is there in every frame of the page,
// this script only in the top one: the token, which the shell writes in place of the
// placeholder below, tells the shell a message came from here. Events arrive as JSON text handed to `deliver` as an argument value, never
// pasted into script text, and are parsed here.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'shell')) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.shell;
  // Taken now, before any script of the page could replace the method to read the token.
  const post = channel ? channel.postMessage.bind(channel) : null;
  const frameToken = 'orteg-frame-token';
  const dragRegion = 'data-shell-drag-region';
  const listeners = new Map();  // event name -> Set of functions

  // A secret argument travels as the numbers of its UTF-8 bytes: the shell copies them out of the
  // message and overwrites the message's own, which it could not do with a string of the
  // engine's. (The view hands a typed array over as a plain object, so it is a plain array.)
  const secretKeys = ['password'];
  const encoder = new TextEncoder();
  const encode = encoder.encode.bind(encoder);
  const secretsAsBytes = (args) => {
    if (args === null || typeof args !== 'object' || Array.isArray(args)) return args;
    let out = args;
    for (const key of secretKeys) {
      if (typeof args[key] !== 'string') continue;
      if (out === args) out = {...args};
      out[key] = Array.from(encode(args[key]));
    }
    return out;
  };

  const invoke = (name, args) => {
    if (!post) return Promise.reject(new Error('the shell is not reachable'));
    return post({
      name: String(name),
      args: args === undefined ? {} : secretsAsBytes(args),
      frame: frameToken,
    });
  };

  const unlisten = (event, fn) => {
    const set = listeners.get(event);
    if (!set || !set.delete(fn)) return Promise.resolve();
    if (set.size > 0) return Promise.resolve();
    listeners.delete(event);
    return invoke('shell:unlisten', {event});
  };

  const listen = async (event, fn) => {
    event = String(event);
    let set = listeners.get(event);
    const first = !set;
    if (first) {
      set = new Set();
      listeners.set(event, set);
    }
    set.add(fn);
    if (first) {
      try {
        await invoke('shell:listen', {event});
      } catch (error) {
        // The shell does not send the event: keep no listener it would never reach.
        if (listeners.get(event) === set) listeners.delete(event);
        throw error;
      }
    }
    return () => unlisten(event, fn);
  };

  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    const value = JSON.parse(payload);
    for (const fn of [...set]) {
      try {
        fn(value);
      } catch (error) {
        console.error(error);
      }
    }
  };

  // The scheme's own form; where the view reaches the program's schemes over plain HTTP, the
  // shell writes that form ("http://<scheme>.localhost/<hash>") in its place.
  const address = (hash, scheme) => `${scheme}://localhost/${hash}`;

  // A press of the main button on a drag region itself starts moving the window. A button or
  // link inside the region keeps its press; a part meant as a handle lets the pointer through
  // to the region by its style.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute(dragRegion)) return;
    event.preventDefault();
    invoke('shell:start_dragging', {}).catch(() => {});
  }, true);

  const shell = {invoke, listen, unlisten, address, dragRegion, ownCaption: false};
  Object.defineProperty(shell, 'deliver', {value: deliver});
  Object.defineProperty(window, 'shell', {value: Object.freeze(shell)});
})();
