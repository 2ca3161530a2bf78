// The add-on's embedVectors: the same requests as `zorvane`, the rows in one Float32Array.
'use strict';

const { BATCH, MODEL } = require('../workloads');

async function create({
  url,
  apiKey = 'bench-key',
  concurrency,
  timeoutS = 3600,
  hedgeDelay,
  http,
  encoding,
}) {
  const { ZorvaneClient } = require('../..');
  const client = new ZorvaneClient(url, apiKey, http ? { http } : undefined);
  const options = {
    model: MODEL,
    max_concurrent_requests: concurrency,
    batch_size: BATCH,
    timeout_s: timeoutS,
    hedge_delay: hedgeDelay,
    encoding_format: encoding,
  };
  return {
    // `data`: one row per text, which is what the bench checks.
    embed: async (texts) => ({ data: (await client.embedVectors(texts, options)).vectors }),
    // The rows into the caller's Float32Array (the memory bench reuses one across calls).
    embedInto: async (texts, out) => ({
      data: (await client.embedVectors(texts, { ...options, out })).vectors,
    }),
    stream: (source) => client.embedStream(source, options),
    rerank: () => Promise.reject(new Error('embedVectors embeds only')),
    close: async () => {},
  };
}

module.exports = { create, label: 'zorvane embedVectors', protocol: 'h2', kinds: ['embed'] };
