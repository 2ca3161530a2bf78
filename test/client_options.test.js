// The constructor's options object: what it accepts, what it refuses, and that a client built
// without it is the specified one.
'use strict';
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const { ZorvaneClient } = require('..');
const { privateCa, PASSPHRASE } = require('./support/private_ca');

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
        err.code === 'InvalidArg' && err.message === '`http` must be "2", "1.1" or "auto", got "3"',
    },
    {
      name: 'a value of the wrong type',
      options: { http: 2 },
      check: (err) =>
        err instanceof TypeError && /`http` must be a string, got number/.test(err.message),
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

describe('TLS options', () => {
  const m = () => privateCa();
  const corrupt =
    '-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n';

  test('a CA, a client certificate and a server name in each form are taken', () => {
    const { ca, otherCa, client } = m();
    const forms = [
      { ca },
      { ca: ca.toString() },
      { ca: [otherCa, ca.toString()] },
      { ca: [] },
      { ca: new Uint8Array(m().ca) },
      { cert: client.cert, key: client.key },
      { cert: client.cert.toString(), key: client.key.toString() },
      { cert: client.cert, key: client.encryptedKey, passphrase: PASSPHRASE },
      { servername: 'inference.internal' },
      { servername: '10.0.0.7' },
      { servername: '::1' },
    ];
    for (const options of forms) {
      assert.ok(
        new ZorvaneClient('https://127.0.0.1:1', 'key', options),
        Object.keys(options).join(),
      );
    }
  });

  // `key` holds the key's text, which no message may quote.
  const refusals = [
    {
      name: '`ca` as text that is not PEM',
      options: () => ({ ca: 'hello' }),
      message: '`ca` holds no PEM certificate',
    },
    {
      name: '`ca` as a private key',
      options: () => ({ ca: m().client.key }),
      message: '`ca` holds no PEM certificate',
    },
    {
      name: '`ca` with a block that does not parse',
      options: () => ({ ca: Buffer.concat([m().ca, Buffer.from(corrupt)]) }),
      message: '`ca` holds a PEM certificate that cannot be parsed',
    },
    {
      name: '`ca` as an array with one bad item',
      options: () => ({ ca: [m().ca, 'x'] }),
      message: '`ca[1]` holds no PEM certificate',
    },
    {
      name: '`cert` without `key`',
      options: () => ({ cert: m().client.cert }),
      message: '`cert` is given without `key`',
    },
    {
      name: '`key` without `cert`',
      options: () => ({ key: m().client.key }),
      message: '`key` is given without `cert`',
    },
    {
      name: '`cert` as a key',
      options: () => ({ cert: m().client.key, key: m().client.key }),
      message: '`cert` holds no PEM certificate',
    },
    {
      name: '`key` as a certificate',
      options: () => ({ cert: m().client.cert, key: m().client.cert }),
      message: '`key` is not a PEM private key',
    },
    {
      name: '`key` of another certificate',
      options: () => ({ cert: m().client.cert, key: m().unmatchedKey }),
      message: '`cert` and `key` do not match',
    },
    {
      name: 'an encrypted `key` without `passphrase`',
      options: () => ({ cert: m().client.cert, key: m().client.encryptedKey }),
      message: '`key` is an encrypted private key: give its `passphrase`',
    },
    {
      name: 'an encrypted `key` with a wrong `passphrase`',
      options: () => ({ cert: m().client.cert, key: m().client.encryptedKey, passphrase: 'wrong' }),
      message: '`key` cannot be decrypted with the given `passphrase`',
    },
    {
      name: '`passphrase` without `key`',
      options: () => ({ passphrase: PASSPHRASE }),
      message: '`passphrase` is given without `key`',
    },
    ...[
      '',
      'https://inference.internal',
      'inference.internal:8443',
      'a:1',
      '[::1]',
      'a b',
      'x\r\ny',
    ].map((servername) => ({
      name: `\`servername\` ${JSON.stringify(servername)}`,
      options: () => ({ servername }),
      message: '`servername` must be a host name or an IP address, without scheme, port or path',
    })),
  ];
  for (const c of refusals) {
    test(`${c.name} is refused at construction`, () => {
      const options = c.options();
      assert.throws(
        () => new ZorvaneClient('https://127.0.0.1:1', 'key', options),
        (err) => {
          assert.equal(err.code, 'InvalidArg');
          assert.equal(err.message, c.message);
          return true;
        },
      );
    });
  }

  test('a value of the wrong type is a TypeError naming the option', () => {
    const cases = [
      [{ ca: 5 }, '`ca` must be a string or a Buffer, or an array of them, got number'],
      [
        { ca: [Buffer.from('x'), {}] },
        '`ca[1]` must be a string or a Buffer, or an array of them, got object',
      ],
      [{ cert: true, key: 'k' }, '`cert` must be a string or a Buffer, got boolean'],
      [{ key: 7 }, '`key` must be a string or a Buffer, got number'],
      [{ key: new DataView(new ArrayBuffer(2)) }, '`key` must be a string or a Buffer, got object'],
      [
        { ca: new Uint16Array(2) },
        '`ca` must be a string or a Buffer, or an array of them, got object',
      ],
      [{ passphrase: Buffer.from('p') }, '`passphrase` must be a string, got object'],
      [{ servername: 1 }, '`servername` must be a string, got number'],
    ];
    for (const [options, message] of cases) {
      assert.throws(
        () => new ZorvaneClient('https://127.0.0.1:1', 'key', options),
        (err) => {
          assert.ok(err instanceof TypeError, message);
          assert.equal(err.message, message);
          return true;
        },
      );
    }
  });
});
