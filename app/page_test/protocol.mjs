// The page protocol as the program's command table lists it: "protocol.json", which page_fixtures
// writes beside the view fixtures. The test host reads every call by it, so a command, a key or a
// word added to the table reaches the page tests with no edit here.
//
//   readCalls(listing)  {COMMANDS, SECRET_KEYS, refusal(name, args)} of a listing
//   PROTOCOL            the listing of this build; COMMANDS, SECRET_KEYS, VIEW_WORDS and
//                       refusal of it
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const FIXTURES = process.env.ORTEG_PAGE_FIXTURES ||
    path.resolve(here, '../../build/dev/app/page_test/fixtures');

const TEXT = 'text';
const FLAG = 'flag';
const U32 = 'u32';

// The shell's own commands the page may reach, with their one argument: the shell's, not the
// program's table's.
const SHELL_COMMANDS = {
  'shell:listen': [['event', TEXT]],
  'shell:unlisten': [['event', TEXT]],
  'shell:start_dragging': [],
};

function readArgument(value, type) {
  if (value === undefined) return 'is missing';
  if (type === TEXT) return typeof value === 'string' ? null : 'is not a text';
  if (type === FLAG) return typeof value === 'boolean' ? null : 'is not true or false';
  if (type === U32) {
    if (typeof value !== 'number') return 'is not a number';
    return Number.isInteger(value) && value >= 0 && value <= 4294967295 ?
        null : 'is out of range';
  }
  if (!Array.isArray(type)) throw new Error(`protocol.json: unknown kind ${JSON.stringify(type)}`);
  if (typeof value !== 'string') return 'is not a text';
  return type.includes(value) ? null :
      `has the unknown value "${value}" (expected one of ${type.join(', ')})`;
}

const own = (table, name) => Object.prototype.hasOwnProperty.call(table, name);

export function readCalls(listing) {
  // The page's commands with their arguments in the order they are read: [key, kind], where the
  // kind of a word is its list of words.
  const COMMANDS = {};
  const SECRET_KEYS = [];
  for (const [name, args] of Object.entries(listing.commands)) {
    COMMANDS[name] = args.map((arg) => [arg.key, arg.kind === 'word' ? arg.words : arg.kind]);
    for (const arg of args) {
      if (arg.secret && !SECRET_KEYS.includes(arg.key)) SECRET_KEYS.push(arg.key);
    }
  }
  // Why the program's dispatcher refuses the call, or null when it takes it.
  const refusal = (name, args) => {
    const table = own(COMMANDS, name) ? COMMANDS :
        own(SHELL_COMMANDS, name) ? SHELL_COMMANDS : null;
    if (!table) return `unknown command ${name}`;
    if (args === null || typeof args !== 'object' || Array.isArray(args)) {
      return `the arguments of ${name} are not an object`;
    }
    for (const [key, type] of table[name]) {
      const why = readArgument(args[key], type);
      if (why) return `argument ${key} of ${name} ${why}`;
    }
    return null;
  };
  return {COMMANDS, SECRET_KEYS, refusal};
}

function load() {
  const file = path.join(FIXTURES, 'protocol.json');
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    throw new Error(`${file}: ${error.message} (page_fixtures writes it)`);
  }
}

export const PROTOCOL = load();
export const VIEW_WORDS = PROTOCOL.views;
export const {COMMANDS, SECRET_KEYS, refusal} = readCalls(PROTOCOL);
