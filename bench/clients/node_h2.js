// Peer: Node's built-in http2 over one h2c session, tuned as a careful user would (the same
// 2 MiB windows and 64 KiB frames as the add-on, room for many large answers in flight).
'use strict';

const http2 = require('node:http2');
const { makeOperations } = require('./batching');

const WINDOW = 2 * 1024 * 1024;

async function create({ url, apiKey = 'bench-key', concurrency, timeoutS = 3600 }) {
  const session = http2.connect(url, {
    settings: { initialWindowSize: WINDOW, maxFrameSize: 65536, enablePush: false },
    maxSessionMemory: 512,
  });
  session.on('error', () => {});
  await new Promise((resolve, reject) => {
    session.once('connect', resolve);
    session.once('error', reject);
  });
  session.setLocalWindowSize(WINDOW);
  const auth = 'Bearer ' + apiKey;

  const post = (path, body) =>
    new Promise((resolve, reject) => {
      const req = session.request({
        ':method': 'POST',
        ':path': path,
        'content-type': 'application/json',
        authorization: auth,
      });
      const chunks = [];
      let status = 0;
      req.setTimeout(timeoutS * 1000, () => req.close(http2.constants.NGHTTP2_CANCEL));
      req.on('response', (h) => {
        status = h[':status'];
      });
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (status >= 200 && status < 300) resolve(text);
        else reject(new Error(`status ${status}: ${text.slice(0, 200)}`));
      });
      req.on('error', reject);
      req.on('close', () => {
        if (req.rstCode) reject(new Error(`stream reset (${req.rstCode})`));
      });
      req.end(body);
    });

  return {
    ...makeOperations(post, { concurrency }),
    close: () => new Promise((resolve) => session.close(resolve)),
  };
}

module.exports = { create, label: 'node:http2 (h2c, 1 session)', protocol: 'h2' };
