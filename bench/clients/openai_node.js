// Peer: the `openai` package (a devDependency) as its users call it, with its defaults: it asks
// for base64 and turns each row into a number[] in JS. It speaks HTTP/1.1 only. Batched like
// the other peers: 128 texts a request, at most `concurrency` in flight, in batch order.
'use strict';

const { BATCH, MODEL } = require('../workloads');
const { mapLimited, batchesOf } = require('./batching');

async function create({ url, apiKey = 'bench-key', concurrency, timeoutS = 3600 }) {
  const OpenAI = require('openai');
  const openai = new OpenAI({
    baseURL: `${url}/v1`,
    apiKey,
    maxRetries: 0,
    timeout: timeoutS * 1000,
  });
  async function embed(texts) {
    const batches = batchesOf(texts, BATCH);
    const answers = await mapLimited(batches.length, concurrency, (i) =>
      openai.embeddings.create({ model: MODEL, input: batches[i] }),
    );
    const data = [];
    answers.forEach((a, k) => {
      for (const d of a.data) {
        d.index += k * BATCH;
        data.push(d);
      }
    });
    return { object: 'list', data, model: answers[0].model };
  }
  return {
    embed,
    rerank: () => Promise.reject(new Error('openai-node embeds only')),
    close: async () => {},
  };
}

module.exports = {
  create,
  label: 'openai-node embeddings.create (its default: base64, decoded in JS)',
  protocol: 'h1',
  kinds: ['embed'],
  // Only in the base64 section, against the base64 site: not one of throughput's peers.
  optIn: true,
};
