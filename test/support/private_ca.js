// A private CA made with the openssl command at test time (no key material is committed), and
// what it signs: a server certificate for 127.0.0.1 and a DNS name, one for a DNS name only,
// a client certificate with its key in clear and encrypted. Also a CA nobody trusts, a client
// certificate it signed, and a key matching no certificate. Made once per process.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SERVER_NAME = 'zorvane.test';
const DNS_ONLY_NAME = 'inference.internal';
const PASSPHRASE = 'correct horse battery staple';

let cached;

function privateCa() {
  if (cached) return cached;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-private-ca-'));
  const f = (name) => path.join(dir, name);
  const openssl = (...args) =>
    execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ecKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const makeCa = (name, cn) =>
    openssl(
      'req',
      '-x509',
      ...ecKey,
      '-keyout',
      f(`${name}.key`),
      '-out',
      f(`${name}.pem`),
      '-subj',
      `/CN=${cn}`,
      '-days',
      '2',
      '-addext',
      'basicConstraints=critical,CA:TRUE',
      '-addext',
      'keyUsage=critical,keyCertSign,cRLSign',
    );
  const sign = (name, ca, cn, extensions) => {
    openssl(
      'req',
      ...ecKey,
      '-keyout',
      f(`${name}.key`),
      '-out',
      f(`${name}.csr`),
      '-subj',
      `/CN=${cn}`,
    );
    fs.writeFileSync(f(`${name}.ext`), extensions.join('\n') + '\n');
    openssl(
      'x509',
      '-req',
      '-in',
      f(`${name}.csr`),
      '-CA',
      f(`${ca}.pem`),
      '-CAkey',
      f(`${ca}.key`),
      '-CAcreateserial',
      '-out',
      f(`${name}.pem`),
      '-days',
      '2',
      '-extfile',
      f(`${name}.ext`),
    );
  };
  try {
    makeCa('ca', 'zorvane test private CA');
    makeCa('other-ca', 'zorvane test CA nobody trusts');
    sign('server', 'ca', SERVER_NAME, [
      `subjectAltName=DNS:${SERVER_NAME},IP:127.0.0.1`,
      'extendedKeyUsage=serverAuth',
    ]);
    sign('dns-only', 'ca', DNS_ONLY_NAME, [
      `subjectAltName=DNS:${DNS_ONLY_NAME}`,
      'extendedKeyUsage=serverAuth',
    ]);
    sign('client', 'ca', 'zorvane test client', ['extendedKeyUsage=clientAuth']);
    sign('stranger', 'other-ca', 'zorvane test stranger', ['extendedKeyUsage=clientAuth']);
    openssl(
      'genpkey',
      '-algorithm',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:prime256v1',
      '-out',
      f('unmatched.key'),
    );
    openssl(
      'pkey',
      '-in',
      f('client.key'),
      '-aes256',
      '-passout',
      `pass:${PASSPHRASE}`,
      '-out',
      f('client-encrypted.key'),
    );
    const read = (name) => fs.readFileSync(f(name));
    const pair = (name) => ({ cert: read(`${name}.pem`), key: read(`${name}.key`) });
    cached = {
      ca: read('ca.pem'),
      otherCa: read('other-ca.pem'),
      server: pair('server'),
      dnsOnly: pair('dns-only'),
      client: { ...pair('client'), encryptedKey: read('client-encrypted.key') },
      stranger: pair('stranger'),
      unmatchedKey: read('unmatched.key'),
    };
    return cached;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { privateCa, SERVER_NAME, DNS_ONLY_NAME, PASSPHRASE };
