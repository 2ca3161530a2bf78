// The add-on, called as users call it. Loading may fail while it is being built: the caller
// records the error and goes on.
'use strict';

const { BATCH, MODEL } = require('../workloads');

async function create({ url, apiKey = 'bench-key', concurrency, timeoutS = 3600, hedgeDelay }) {
  const { ZorvaneClient } = require('../..');
  const client = new ZorvaneClient(url, apiKey);
  const hedge = hedgeDelay == null ? null : hedgeDelay;
  return {
    embed: (texts) =>
      client.embed(texts, MODEL, null, null, null, concurrency, BATCH, timeoutS, null, hedge),
    rerank: (query, texts) =>
      client.rerank(
        query,
        texts,
        null,
        null,
        null,
        null,
        concurrency,
        BATCH,
        timeoutS,
        null,
        hedge,
      ),
    close: async () => {},
  };
}

module.exports = { create, label: 'zorvane (native, h2c)', protocol: 'h2' };
