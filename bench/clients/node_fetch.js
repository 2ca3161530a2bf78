// Peer: Node's built-in fetch (HTTP/1.1, its own keep-alive pool), as most JS code is written.
'use strict';

const { makeOperations } = require('./batching');

async function create({ url, apiKey = 'bench-key', concurrency, timeoutS = 3600 }) {
  const headers = { 'content-type': 'application/json', authorization: 'Bearer ' + apiKey };
  const post = async (path, body) => {
    const res = await fetch(url + path, {
      method: 'POST',
      headers,
      body,
      signal: AbortSignal.timeout(timeoutS * 1000),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`status ${res.status}: ${text.slice(0, 200)}`);
    return text;
  };
  return { ...makeOperations(post, { concurrency }), close: async () => {} };
}

module.exports = { create, label: 'fetch (HTTP/1.1 keep-alive)', protocol: 'h1' };
