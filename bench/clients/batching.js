// What every hand-written peer does around its transport, the same way the add-on does it:
// cut the input into batches, keep at most `concurrency` requests in flight, JSON.parse each
// answer, then concatenate in batch order with indices shifted to the input's.
'use strict';

const { performance } = require('node:perf_hooks');
const { BATCH, MODEL } = require('../workloads');

// A worker pool over a shared cursor: `concurrency` loops each take the next batch until none
// is left; the first failure stops the others from starting new ones.
async function mapLimited(count, concurrency, fn) {
  const results = new Array(count);
  let next = 0;
  let failed = null;
  const loop = async () => {
    while (failed === null && next < count) {
      const i = next++;
      try {
        results[i] = await fn(i);
      } catch (err) {
        failed = failed || err;
      }
    }
  };
  const loops = [];
  for (let k = 0; k < Math.min(concurrency, count); k++) loops.push(loop());
  await Promise.all(loops);
  if (failed) throw failed;
  return results;
}

function batchesOf(texts, size) {
  const out = [];
  for (let i = 0; i < texts.length; i += size) out.push(texts.slice(i, i + size));
  return out;
}

// post(path, bodyString) -> Promise<string>: the transport's only job.
function makeOperations(post, { concurrency = 32, batchSize = BATCH } = {}) {
  async function run(path, batches, bodyOf) {
    const times = new Array(batches.length);
    const t0 = performance.now();
    const answers = await mapLimited(batches.length, concurrency, async (i) => {
      const start = performance.now();
      const answer = JSON.parse(await post(path, bodyOf(batches[i])));
      times[i] = (performance.now() - start) / 1000;
      return answer;
    });
    return { answers, times, total_time: (performance.now() - t0) / 1000 };
  }

  async function embed(texts) {
    const batches = batchesOf(texts, batchSize);
    const { answers, times, total_time } = await run('/v1/embeddings', batches, (b) =>
      JSON.stringify({ input: b, model: MODEL }),
    );
    const data = [];
    const usage = { prompt_tokens: 0, total_tokens: 0 };
    answers.forEach((a, k) => {
      const shift = k * batchSize;
      for (const d of a.data) {
        d.index += shift;
        data.push(d);
      }
      usage.prompt_tokens += a.usage.prompt_tokens;
      usage.total_tokens += a.usage.total_tokens;
    });
    return {
      object: 'list',
      data,
      model: answers[0].model,
      usage,
      total_time,
      individual_request_times: times,
    };
  }

  async function rerank(query, texts) {
    const batches = batchesOf(texts, batchSize);
    const { answers, times, total_time } = await run('/rerank', batches, (b) =>
      JSON.stringify({
        query,
        raw_scores: false,
        return_text: false,
        texts: b,
        truncate: false,
        truncation_direction: 'Right',
      }),
    );
    const data = [];
    answers.forEach((a, k) => {
      const shift = k * batchSize;
      for (const r of a) {
        r.index += shift;
        data.push(r);
      }
    });
    return { object: 'list', data, total_time, individual_request_times: times };
  }

  return { embed, rerank };
}

module.exports = { makeOperations, mapLimited, batchesOf };
