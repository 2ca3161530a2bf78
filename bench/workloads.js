// The benchmark's fixed inputs and answers, generated from a seeded generator so every run and
// every client sends and receives the same bytes.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const BATCH = 128;
const MODEL = 'm';
const QUERY = 'what does the quarterly maintenance report say about the cooling pumps?';

// xorshift32: deterministic, fast, good enough for filler text and numbers.
function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    return s / 4294967296;
  };
}

const WORDS = (
  'the of and to in is was for on that with as by at from it an be this which or are have ' +
  'not had but were their one all there been has more if when who will no would can its ' +
  'system report pump cooling water pressure valve sensor data model service request network ' +
  'server latency storage engine market price customer order delivery weather river mountain ' +
  'history music library science energy battery vehicle garden kitchen recipe travel station'
).split(' ');

// About `chars` characters of plain English-looking text.
function makeText(rand, chars) {
  let out = '';
  while (out.length < chars) {
    const w = WORDS[Math.floor(rand() * WORDS.length)];
    out += out ? ' ' + w : w[0].toUpperCase() + w.slice(1);
  }
  return out.slice(0, chars).trimEnd() + '.';
}

function makeTexts(count, chars, seed) {
  const rand = rng(seed);
  const texts = [];
  for (let i = 0; i < count; i++) texts.push(makeText(rand, chars - 20 + Math.floor(rand() * 40)));
  return texts;
}

// The 128 texts of one batch; calls repeat them so that every batch's body is the same bytes
// as h2load's.
function baseTexts() {
  return makeTexts(BATCH, 200, 12345);
}

// Written like a server printing float32 values as doubles: 8 significant digits, a mix of
// magnitudes around 1/sqrt(dims), about half negative.
function formatFloat(v) {
  return Number(v.toPrecision(8)).toString();
}

// `base64`: each row as the little-endian bytes of its float32 values, as a server asked for
// `encoding_format: 'base64'` sends it; the same values as the numbers, rounded to float32.
function embeddingsAnswer(items, dims, seed, { base64 = false } = {}) {
  const rand = rng(seed);
  const scale = 2 / Math.sqrt(dims);
  const data = [];
  for (let i = 0; i < items; i++) {
    const nums = [];
    for (let j = 0; j < dims; j++) nums.push(formatFloat((rand() - 0.5) * scale));
    const row = base64
      ? `"${Buffer.from(new Float32Array(nums.map(Number)).buffer).toString('base64')}"`
      : `[${nums.join(',')}]`;
    data.push(`{"object":"embedding","embedding":${row},"index":${i}}`);
  }
  const tokens = items * 50;
  return (
    `{"object":"list","data":[${data.join(',')}],"model":"${MODEL}",` +
    `"usage":{"prompt_tokens":${tokens},"total_tokens":${tokens}}}`
  );
}

// Real rerankers answer sorted by score, best first.
function rerankAnswer(items, seed) {
  const rand = rng(seed);
  const rows = [];
  for (let i = 0; i < items; i++) rows.push({ index: i, score: rand() });
  rows.sort((a, b) => b.score - a.score);
  return (
    '[' + rows.map((r) => `{"index":${r.index},"score":${formatFloat(r.score)}}`).join(',') + ']'
  );
}

function classifyAnswer(items, seed) {
  const rand = rng(seed);
  const rows = [];
  for (let i = 0; i < items; i++) {
    const p = rand();
    rows.push(
      `[{"label":"positive","score":${formatFloat(p)}},` +
        `{"label":"negative","score":${formatFloat(1 - p)}}]`,
    );
  }
  return '[' + rows.join(',') + ']';
}

// The request bodies match what the clients send for one batch, key order included.
function rerankBody(query, texts) {
  return JSON.stringify({
    query,
    raw_scores: false,
    return_text: false,
    texts,
    truncate: false,
    truncation_direction: 'Right',
  });
}

function embedBody(texts) {
  return JSON.stringify({ input: texts, model: MODEL });
}

// kind: 'rerank' | 'embed'; path is what the clients and h2load post to.
const WORKLOADS = {
  S: {
    name: 'S',
    kind: 'rerank',
    path: '/rerank',
    dims: 0,
    textChars: 200,
    requests: 20000,
    quickRequests: 2000,
    batchesPerCall: 256,
    description: 'rerank, 128 texts -> 128 scores',
  },
  M: {
    name: 'M',
    kind: 'embed',
    path: '/v1/embeddings',
    dims: 32,
    textChars: 200,
    requests: 5000,
    quickRequests: 1000,
    batchesPerCall: 128,
    description: 'embeddings, 128 texts x 32 floats',
  },
  L: {
    name: 'L',
    kind: 'embed',
    path: '/v1/embeddings',
    dims: 1024,
    textChars: 200,
    requests: 1000,
    quickRequests: 256,
    batchesPerCall: 64,
    description: 'embeddings, 128 texts x 1024 floats',
  },
};

// Workload L's rows in base64: the site the base64 section's clients post to.
const BASE64_SITE = 'L64';

// Writes one site (an nginx root) per workload plus one for the scaling run and one of L's
// answer in base64, and the request bodies for h2load. Returns { sites, files }.
function writeWorkloads(dir) {
  const texts = baseTexts();
  const sites = [];
  const files = {};
  const writeSite = (name, dims, answer = {}) => {
    const root = path.join(dir, 'site-' + name);
    fs.mkdirSync(path.join(root, 'v1'), { recursive: true });
    const embeddings = embeddingsAnswer(BATCH, dims || 32, 7, answer);
    fs.writeFileSync(path.join(root, 'v1', 'embeddings'), embeddings);
    fs.writeFileSync(path.join(root, 'rerank'), rerankAnswer(BATCH, 11));
    fs.writeFileSync(path.join(root, 'predict'), classifyAnswer(BATCH, 13));
    const site = { name, root };
    sites.push(site);
    return site;
  };
  for (const w of Object.values(WORKLOADS)) {
    writeSite(w.name, w.dims);
    const body = w.kind === 'rerank' ? rerankBody(QUERY, texts) : embedBody(texts);
    const bodyPath = path.join(dir, `body-${w.name}.json`);
    fs.writeFileSync(bodyPath, body);
    const answerPath = path.join(dir, 'site-' + w.name, w.path.slice(1));
    files[w.name] = {
      body: bodyPath,
      bodyBytes: Buffer.byteLength(body),
      answerBytes: fs.statSync(answerPath).size,
    };
  }
  writeSite('scaling', 8);
  writeSite(BASE64_SITE, WORKLOADS.L.dims, { base64: true });
  const answer64 = path.join(dir, `site-${BASE64_SITE}`, 'v1', 'embeddings');
  files[BASE64_SITE] = { ...files.L, answerBytes: fs.statSync(answer64).size };
  return { sites, files };
}

module.exports = {
  rng,
  BATCH,
  MODEL,
  QUERY,
  WORKLOADS,
  BASE64_SITE,
  makeTexts,
  baseTexts,
  writeWorkloads,
  embeddingsAnswer,
  rerankBody,
  embedBody,
};
