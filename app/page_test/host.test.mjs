// The fake host reads a call exactly as the program's command dispatcher does; a page test is
// only as strict as this table.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {COMMANDS, refusal} from './harness.mjs';

test('the fake host knows the 25 commands', () => {
  assert.equal(Object.keys(COMMANDS).length, 25);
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
