// Servers whose certificates come from a private CA, as users run them: nginx and haproxy over
// TLS with HTTP/2 on loopback. Trust through `ca` (text, Buffer, array) and NODE_EXTRA_CA_CERTS,
// a client certificate for a server that asks for one, `servername` for a certificate that
// names no address, and the command line's flags for the same.
'use strict';
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ZorvaneClient } = require('..');
const { privateCa, DNS_ONLY_NAME, PASSPHRASE } = require('./support/private_ca');
const { startNginx, startHaproxy, binary, EMBEDDING } = require('./support/tls_servers');
const { runScript } = require('./support/child');

const noNginx = !binary('nginx') && 'nginx is not installed (Debian package nginx-light)';
const noHaproxy = !binary('haproxy') && 'haproxy is not installed (Debian package haproxy)';
const UNTRUSTED = /invalid peer certificate: unable to get local issuer certificate/;
const HINT =
  /give its certificate in the client's `ca` option or in the file named by NODE_EXTRA_CA_CERTS/;

// One text, one attempt each, so that a refusal comes at once.
const embedOnce = (url, options) =>
  new ZorvaneClient(url, 'k', options).embed(['a'], 'm', null, null, null, 1, 1, 10);

async function accepted(url, options) {
  const answer = await embedOnce(url, options);
  assert.deepEqual(answer.data[0].embedding, EMBEDDING);
}

async function refused(url, options, message) {
  await assert.rejects(embedOnce(url, options), (err) => {
    assert.equal(err.code, 'GenericFailure');
    assert.match(err.message, message);
    return true;
  });
}

let material;
let tmp;
before(() => {
  material = privateCa();
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvane-private-ca-test-'));
});
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// Certificates of a private CA, ways to trust it, and what each server makes of them.
function trustCases() {
  const { ca, otherCa } = material ?? privateCa();
  return [
    {
      name: 'without `ca`: refused, saying how to trust a private CA',
      options: {},
      refusal: [UNTRUSTED, HINT],
    },
    { name: 'another CA only: refused', options: { ca: otherCa }, refusal: [UNTRUSTED] },
    { name: '`ca` as text', options: { ca: ca.toString() } },
    { name: '`ca` as a Buffer', options: { ca } },
    { name: '`ca` as an array, the right CA last', options: { ca: [otherCa, ca.toString()] } },
    { name: '`ca` as one bundle of two', options: { ca: Buffer.concat([otherCa, ca]) } },
  ];
}

for (const [server, skip, start] of [
  ['nginx', noNginx, () => startNginx([material.server])],
  ['haproxy', noHaproxy, () => startHaproxy([material.server])],
]) {
  describe(`${server} with a private CA's certificate`, { skip }, () => {
    let running;
    before(async () => {
      running = await start();
    });
    after(() => running?.stop());

    for (const c of trustCases()) {
      test(c.name, { timeout: 30_000 }, async () => {
        const url = `https://127.0.0.1:${running.ports[0]}`;
        if (!c.refusal) return accepted(url, c.options);
        for (const message of c.refusal) await refused(url, c.options, message);
      });
    }
  });
}

describe('NODE_EXTRA_CA_CERTS, read as Node reads it', { skip: noNginx }, () => {
  let nginx;
  let url;
  before(async () => {
    nginx = await startNginx([material.server]);
    url = `https://127.0.0.1:${nginx.ports[0]}`;
  });
  after(() => nginx?.stop());

  // Two clients in a child with the variable set: one without `ca`, one with it.
  const script = (target) => `
    (async () => {
      const outcome = async (options) => {
        try {
          await new ZorvaneClient(${JSON.stringify(target)}, 'k', options)
            .embed(['a'], 'm', null, null, null, 1, 1, 10);
          return 'accepted';
        } catch (err) {
          return err.message;
        }
      };
      report({
        plain: await outcome({}),
        withCa: await outcome({ ca: ${JSON.stringify(material.ca.toString())} }),
      });
    })();`;
  const warning = (file, reason) =>
    `Warning: Ignoring extra certs from \`${file}\`, load failed: ${reason}`;
  const cases = [
    {
      name: 'a bundle holding the CA: every client trusts it',
      file: () => {
        fs.writeFileSync(
          path.join(tmp, 'bundle.pem'),
          Buffer.concat([material.otherCa, material.ca]),
        );
        return path.join(tmp, 'bundle.pem');
      },
      plain: 'accepted',
    },
    {
      name: 'a missing file: one warning, and the other roots still serve',
      file: () => path.join(tmp, 'missing.pem'),
      reason: 'No such file or directory',
      plain: UNTRUSTED,
    },
    {
      name: 'a file with no certificate: one warning, and the other roots still serve',
      file: () => {
        fs.writeFileSync(path.join(tmp, 'key.pem'), material.client.key);
        return path.join(tmp, 'key.pem');
      },
      reason: 'the file holds no PEM certificate',
      plain: UNTRUSTED,
    },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 60_000 }, async () => {
      const file = c.file();
      const run = await runScript(script(url), {
        env: { ...process.env, NODE_EXTRA_CA_CERTS: file },
      });
      assert.equal(run.code, 0, run.stderr);
      const [outcome] = run.reports;
      if (typeof c.plain === 'string') assert.equal(outcome.plain, c.plain);
      else assert.match(outcome.plain, c.plain);
      assert.equal(outcome.withCa, 'accepted');
      // Node may print its own line at startup; ours comes once, however many clients are made.
      const ours = run.stderr.split('\n').filter((line) => line === warning(file, c.reason));
      assert.equal(ours.length, c.reason ? 1 : 0, run.stderr);
      if (!c.reason) assert.doesNotMatch(run.stderr, /Ignoring extra certs/);
      // The key held by a file that is not a certificate is never printed.
      assert.doesNotMatch(run.stderr, /PRIVATE KEY/);
    });
  }
});

describe('nginx asking for a client certificate', { skip: noNginx }, () => {
  let nginx;
  let url;
  before(async () => {
    nginx = await startNginx([{ ...material.server, clientCa: material.ca }]);
    url = `https://127.0.0.1:${nginx.ports[0]}`;
  });
  after(() => nginx?.stop());

  const cases = [
    { name: 'none: refused', options: {}, refusal: /400.*No required SSL certificate was sent/ },
    {
      name: 'one of another CA: refused',
      options: () => ({ cert: material.stranger.cert, key: material.stranger.key }),
      refusal: /400.*The SSL certificate error/,
    },
    { name: "the CA's, key in clear: accepted", options: () => material.client },
    {
      name: "the CA's, key encrypted, with its passphrase: accepted",
      options: () => ({
        cert: material.client.cert.toString(),
        key: material.client.encryptedKey.toString(),
        passphrase: PASSPHRASE,
      }),
    },
  ];
  for (const c of cases) {
    test(c.name, { timeout: 30_000 }, async () => {
      const { cert, key, passphrase } = typeof c.options === 'function' ? c.options() : c.options;
      const options = { ca: material.ca, cert, key, passphrase };
      if (c.refusal) await refused(url, options, c.refusal);
      else await accepted(url, options);
    });
  }
});

describe('servername, for a certificate that names no address', () => {
  const servers = [
    ['nginx', noNginx, () => startNginx([material.dnsOnly])],
    ['haproxy', noHaproxy, () => startHaproxy([material.dnsOnly])],
  ];
  for (const [server, skip, start] of servers) {
    describe(server, { skip }, () => {
      let running;
      let url;
      before(async () => {
        running = await start();
        url = `https://127.0.0.1:${running.ports[0]}`;
      });
      after(() => running?.stop());

      const cases = [
        {
          name: 'none: the address is checked, and refused',
          refusal: /IP address mismatch \(the certificate is not for 127\.0\.0\.1\)/,
        },
        { name: "the certificate's name: accepted", servername: DNS_ONLY_NAME },
        {
          name: 'another name: refused',
          servername: 'other.internal',
          refusal: /hostname mismatch \(the certificate is not for other\.internal\)/,
        },
      ];
      for (const c of cases) {
        test(c.name, { timeout: 30_000 }, async () => {
          const options = { ca: material.ca, servername: c.servername };
          if (c.refusal) await refused(url, options, c.refusal);
          else await accepted(url, options);
        });
      }
    });
  }
});

describe('the command line: --ca, --cert, --key, --servername', { skip: noNginx }, () => {
  const BIN = path.join(__dirname, '..', 'bin', 'zorvane.js');
  let nginx;
  before(async () => {
    nginx = await startNginx([{ ...material.dnsOnly, clientCa: material.ca }, material.server]);
  });
  after(() => nginx?.stop());

  function zorvane(args) {
    return new Promise((resolve, reject) => {
      const child = spawn(process.execPath, [BIN, ...args], {
        env: { ...process.env, KESTRIX_API_KEY: 'k', NODE_EXTRA_CA_CERTS: '' },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => (stdout += d));
      child.stderr.on('data', (d) => (stderr += d));
      const timer = setTimeout(() => child.kill('SIGKILL'), 60_000);
      child.on('error', reject);
      child.on('close', (code) => {
        clearTimeout(timer);
        resolve({ code, stdout, stderr });
      });
    });
  }

  const write = (name, content) => {
    fs.writeFileSync(path.join(tmp, name), content);
    return path.join(tmp, name);
  };

  test(
    'each flag reaches the client; a file that cannot be read exits 2',
    { timeout: 60_000 },
    async () => {
      const input = write('payloads.jsonl', '{"input":"a"}\n');
      const ca = write('ca.pem', material.ca);
      const cert = write('client.pem', material.client.cert);
      const key = write('client.key', material.client.key);
      const output = path.join(tmp, 'answers.jsonl');
      const post = (port, flags) =>
        zorvane([
          'post',
          '--url',
          `https://127.0.0.1:${port}`,
          '--path',
          '/v1/embeddings',
          '--input',
          input,
          '--output',
          output,
          ...flags,
        ]);
      const [mtlsPort, plainPort] = nginx.ports;

      const untrusted = await post(plainPort, []);
      assert.equal(untrusted.code, 1, untrusted.stderr);
      assert.match(untrusted.stderr, HINT);

      const trusted = await post(plainPort, ['--ca', ca]);
      assert.equal(trusted.code, 0, trusted.stderr);
      assert.deepEqual(
        JSON.parse(fs.readFileSync(output, 'utf8')).answer.data[0].embedding,
        EMBEDDING,
      );

      const all = ['--ca', ca, '--cert', cert, '--key', key, '--servername', DNS_ONLY_NAME];
      fs.rmSync(output);
      const mutual = await post(mtlsPort, all);
      assert.equal(mutual.code, 0, mutual.stderr);

      const withoutCert = await post(mtlsPort, ['--ca', ca, '--servername', DNS_ONLY_NAME]);
      assert.equal(withoutCert.code, 1, withoutCert.stderr);
      assert.match(withoutCert.stderr, /No required SSL certificate was sent/);

      const missing = await post(plainPort, ['--ca', path.join(tmp, 'nowhere.pem')]);
      assert.equal(missing.code, 2, missing.stderr);
      assert.match(missing.stderr, /--ca: cannot read .*nowhere\.pem/);

      const badKey = await post(plainPort, ['--ca', ca, '--cert', cert, '--key', ca]);
      assert.equal(badKey.code, 2, badKey.stderr);
      assert.match(badKey.stderr, /`key` is not a PEM private key/);
    },
  );
});
