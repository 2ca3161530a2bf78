// Peer: Node's built-in http with a keep-alive Agent, one socket per request in flight.
'use strict';

const http = require('node:http');
const { makeOperations } = require('./batching');

async function create({ url, apiKey = 'bench-key', concurrency, timeoutS = 3600 }) {
  const agent = new http.Agent({
    keepAlive: true,
    maxSockets: concurrency,
    maxFreeSockets: concurrency,
  });
  const { hostname, port } = new URL(url);
  const auth = 'Bearer ' + apiKey;

  const post = (path, body) =>
    new Promise((resolve, reject) => {
      const req = http.request(
        {
          agent,
          hostname,
          port,
          path,
          method: 'POST',
          headers: {
            'content-type': 'application/json',
            'content-length': Buffer.byteLength(body),
            authorization: auth,
          },
          timeout: timeoutS * 1000,
        },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            if (res.statusCode >= 200 && res.statusCode < 300) resolve(text);
            else reject(new Error(`status ${res.statusCode}: ${text.slice(0, 200)}`));
          });
          res.on('error', reject);
        },
      );
      req.on('timeout', () => req.destroy(new Error('timeout')));
      req.on('error', reject);
      req.end(body);
    });

  return {
    ...makeOperations(post, { concurrency }),
    close: async () => agent.destroy(),
  };
}

module.exports = { create, label: 'node:http Agent (HTTP/1.1 keep-alive)', protocol: 'h1' };
