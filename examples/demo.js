// Runs embed, embedVectors, embedStream, rerank, classify and batchPost against the bundled
// stand-in server (or a server given as the first argument) and prints what came back and how
// long it took.
'use strict';
const { ZorvaneClient } = require('..');
const { startStandInServer } = require('./stand_in_server');

const ms = (s) => `${(s * 1000).toFixed(1)} ms`;

async function main() {
  const given = process.argv[2];
  const server = given ? null : await startStandInServer();
  const url = given || server.url;
  const client = new ZorvaneClient(url, process.env.KESTRIX_API_KEY || 'demo-key');
  console.log(`server: ${url}${server ? ' (bundled stand-in)' : ''}`);

  try {
    const corpus = Array.from(
      { length: 1000 },
      (_, i) => `document ${i}: the quick brown fox ${i % 7}`,
    );

    const emb = await client.embed(corpus, 'demo-embedder', null, 16);
    console.log(
      `embed     ${emb.data.length} texts -> ${emb.data[0].embedding.length} dims, ` +
        `${emb.individual_request_times.length} requests, total ${ms(emb.total_time)}, ` +
        `usage ${emb.usage.total_tokens} tokens`,
    );

    const options = { model: 'demo-embedder', dimensions: 16, encoding_format: 'base64' };
    const vec = await client.embedVectors(corpus, options);
    console.log(
      `vectors   ${vec.vectors.length} texts -> one Float32Array of ` +
        `${vec.matrix.length} values (${vec.dimensions} per text), total ${ms(vec.total_time)}`,
    );

    // Texts from a generator (lines of a file would do as well), read as the chunks are sent.
    function* lines() {
      for (let i = 0; i < 20_000; i++) yield `line ${i} of a longer corpus`;
    }
    let rows = 0;
    let chunks = 0;
    const started = Date.now();
    for await (const chunk of client.embedStream(lines(), options)) {
      rows += chunk.vectors.length;
      chunks++;
    }
    const took = ms((Date.now() - started) / 1000);
    console.log(`stream    ${rows} texts in ${chunks} chunks, in order, ${took}`);

    const ranked = await client.rerank('quick fox 3', corpus.slice(0, 300), null, true);
    const best = ranked.data.reduce((a, b) => (b.score > a.score ? b : a));
    console.log(
      `rerank    ${ranked.data.length} texts, best #${best.index} (${best.score.toFixed(3)}) ` +
        `"${best.text}", total ${ms(ranked.total_time)}`,
    );

    const labels = await client.classify(
      ['what a great day', 'this is awful'],
      null,
      null,
      null,
      8,
      1,
    );
    console.log(
      `classify  ${labels.data.map((l) => l.map((x) => `${x.label}=${x.score.toFixed(2)}`).join(' ')).join(' | ')}, ` +
        `total ${ms(labels.total_time)}`,
    );

    const posted = await client.batchPost('/echo', [{ n: 1 }, { n: 2 }, { n: 3 }]);
    console.log(
      `batchPost ${posted.data.length} payloads -> ${JSON.stringify(posted.data.map((d) => d.received))}, ` +
        `total ${ms(posted.total_time)}`,
    );
  } finally {
    if (server) await server.close();
  }
}

main().catch((err) => {
  console.error(`demo failed: ${err.code ? `[${err.code}] ` : ''}${err.message}`);
  process.exitCode = 1;
});
