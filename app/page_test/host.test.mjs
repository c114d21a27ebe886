// The fake host reads a call exactly as the program's command dispatcher does; a page test is
// only as strict as this table.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {COMMANDS, FIXTURES, readCalls, refusal, VIEW_WORDS} from './harness.mjs';

// The program's own listing, read here on its own.
const listing = () => JSON.parse(fs.readFileSync(path.join(FIXTURES, 'protocol.json'), 'utf8'));

test('the fake host has the names and words of the program\'s listing', () => {
  const {commands, views} = listing();
  assert.deepEqual(Object.keys(COMMANDS), Object.keys(commands));
  for (const [name, args] of Object.entries(commands)) {
    assert.deepEqual(COMMANDS[name],
                     args.map((a) => [a.key, a.kind === 'word' ? a.words : a.kind]), name);
  }
  assert.deepEqual(VIEW_WORDS, views);
  // Not an empty listing agreeing with an empty host.
  assert.ok(COMMANDS.press[0][1].includes('play'));
  assert.ok(VIEW_WORDS.Screen.includes('login'));
});

test('a command or word the listing does not have is refused, and taken once it has it', () => {
  const grown = listing();
  grown.commands.dance = [{key: 'now', kind: 'flag'}];
  grown.commands.press[0].words.push('dance');
  grown.commands.login[1].key = 'secret';
  const more = readCalls(grown);
  assert.notEqual(refusal('dance', {now: true}), null);
  assert.equal(more.refusal('dance', {now: true}), null);
  assert.notEqual(refusal('press', {kind: 'dance'}), null);
  assert.equal(more.refusal('press', {kind: 'dance'}), null);
  // A secret argument is read back from its bytes by whatever key the listing gives it.
  assert.deepEqual(more.SECRET_KEYS, ['secret', 'password']);
});

test('the fake host refuses what the dispatcher refuses', () => {
  const cases = [
    // [name, args, refused]
    ['press', {kind: 'play'}, false],
    ['press', {kind: 'Play'}, true],
    ['press', {}, true],
    ['press', {kind: 3}, true],
    ['verify', {extra: 1, more: 'x'}, false],
    ['set_memory', {mb: 0}, false],
    ['set_memory', {mb: 4294967295}, false],
    ['set_memory', {mb: 4096.5}, true],
    ['set_memory', {mb: -1}, true],
    ['set_memory', {mb: 4294967296}, true],
    ['set_memory', {mb: '4096'}, true],
    ['confirm', {yes: true}, false],
    ['confirm', {yes: 'true'}, true],
    ['confirm', {yes: 1}, true],
    ['act', {id: 'close-game'}, false],
    ['act', {id: 'close_game'}, true],
    ['open_place', {place: 'folder'}, false],
    ['login', {username: '', password: ''}, false],
    ['login', {username: 'a'}, true],
    ['login', {username: null, password: 'x'}, true],
    ['register', {invite: 'i', username: 'u', password: 'p', acceptTerms: true,
                  acceptConsent: false}, false],
    ['register', {invite: 'i', username: 'u', password: 'p', acceptterms: true,
                  acceptConsent: true}, true],
    ['quit', {}, true],
    ['View', {}, true],
    ['view', [], true],
    ['view', null, true],
    ['shell:listen', {event: 'view'}, false],
    ['shell:close', {}, true],
  ];
  for (const [name, args, refused] of cases) {
    assert.equal(refusal(name, args) !== null, refused, `${name} ${JSON.stringify(args)}`);
  }
  assert.match(refusal('press', {kind: 'Play'}), /kind.*press.*"Play".*play, install/);
});
