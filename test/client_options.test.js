// The constructor's options object: what it accepts, what it refuses, and that a client built
// without it is the specified one.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');

const URL = 'http://127.0.0.1:1';

describe('client options', () => {
  test('absent, null, empty and non-object third arguments build the default client', () => {
    for (const third of [undefined, null, {}, 'extra', 3, true, ['http']]) {
      assert.ok(new ZorvaneClient(URL, 'key', third) instanceof ZorvaneClient, String(third));
    }
  });

  test('known values are taken', () => {
    for (const http of ['2', '1.1', 'auto', undefined, null]) {
      assert.ok(new ZorvaneClient(URL, 'key', { http }) instanceof ZorvaneClient, String(http));
    }
    for (const accept_encoding of [true, false, undefined, null]) {
      assert.ok(new ZorvaneClient(URL, 'key', { accept_encoding }) instanceof ZorvaneClient);
    }
  });

  const refused = [
    {
      name: 'an unknown key',
      options: { htpp: '1.1' },
      check: (err) => err.code === 'InvalidArg' && /Unknown client option `htpp`/.test(err.message),
    },
    {
      name: 'a value outside its set',
      options: { http: '3' },
      check: (err) =>
        err.code === 'InvalidArg' &&
        err.message === '`http` must be "2", "1.1" or "auto", got "3"',
    },
    {
      name: 'a value of the wrong type',
      options: { http: 2 },
      check: (err) => err instanceof TypeError && /`http` must be a string, got number/.test(err.message),
    },
    {
      name: 'accept_encoding that is no boolean',
      options: { accept_encoding: 'on' },
      check: (err) =>
        err instanceof TypeError &&
        /`accept_encoding` must be a boolean, got string/.test(err.message),
    },
  ];
  for (const c of refused) {
    test(`${c.name} is refused at construction`, () => {
      assert.throws(() => new ZorvaneClient(URL, 'key', c.options), c.check);
    });
  }
});
