// The `zorvane` command: bulk jobs over files, built on embedStream and batchPost. Exit status 0
// when the job is done, 1 when it failed (what is written stays, and --resume goes on from it),
// 2 on bad usage.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { countLines, readLines, shardRange } = require('./lines');
const { openOutput, outputKind } = require('./outputs');
const { Progress } = require('./progress');
// The defaults and ranges the native side has too: it is built from the same file.
const DEFAULTS = require('../defaults.json');

const { ranges } = DEFAULTS;
const span = ([least, most]) => `${least} to ${most}`;
const byDefault = (name) => `${span(ranges[name])} (default ${DEFAULTS[name]})`;

// Payloads handed to one batchPost call: enough to keep every request slot busy for a while,
// few enough that a slice's answers are small in memory.
const POST_SLICE_PER_REQUEST = 8;

const commonUsage = (concurrency, auto = '') => `
  --url URL            the server's base URL (required); given again, more base URLs of the
                       same service, over which embed spreads its requests (post keeps to
                       the first)
  --input FILE         the input (required); - reads standard input
  --output FILE        the output (required); - writes JSONL to standard output
  --concurrency N      ${concurrency}, ${byDefault('max_concurrent_requests')}${auto}
  --timeout S          seconds per request, ${byDefault('timeout_s')}
  --shard I/N          only the I-th (from 0) of N contiguous, nearly equal ranges of lines
                       (N from 1 to 1000000)
  --resume             go on from the first row missing in --output; the result is the same
                       file an uninterrupted run writes
  --api-key-env VAR    the key is in environment variable VAR (default: KESTRIX_API_KEY,
                       then OPENAI_API_KEY)
  --ca FILE            PEM certificates trusted besides the built-in roots (a private CA)
  --cert FILE          PEM client certificate, for a server that asks for one (with --key)
  --key FILE           PEM private key of --cert, unencrypted
  --servername NAME    the name sent in SNI and checked in the server's certificate, when it
                       is not the host of --url
  --http V             the HTTP spoken: 2, 1.1 or auto (default auto: HTTP/2 where the
                       server speaks it, else HTTP/1.1)
  --progress-every S   seconds between progress lines when stderr is no terminal, 0.1 to
                       86400 (default 5)
  --accept-encoding on|off
                       ask for compressed (zstd or gzip) answers (default on); compressed
                       answers are decoded either way
  -h, --help           this text`;

const EMBED_CONCURRENCY = `chunks of --batch-size texts in flight, each
                       one request unless --max-chars cuts it`;
const EMBED_CONCURRENCY_AUTO = `;
                       auto: as many as the server serves at once without queueing (grows
                       while latency holds, backs off as it rises and on 429, 503, timeouts)`;

const USAGE = {
  embed: `Usage: zorvane embed --url URL --model M --input FILE --output FILE [options]

Embeds one text per line of FILE (or, for a .jsonl input, the string in --field of each line)
and writes the rows in input order; the output's extension picks the format:
  .npy    float32 array of shape (rows, dimensions)
  .f32    raw little-endian float32 rows; FILE.json holds {"dtype":"<f4","dimensions":D}
  .jsonl  {"index": i, "embedding": [...]} a line, i the line's index in the whole input

  --model M            model name sent to the server
  --field NAME         the text's field in JSONL input lines (default text)
  --batch-size N       texts per request, ${byDefault('batch_size')}
  --max-chars N        characters per request at most, ${span(ranges.max_chars_per_request)}
  --hedge-delay S      race a request still unanswered after S seconds (${
    ranges.hedge_delay[0]
  } or more, under
                       --timeout - ${ranges.hedge_delay[0]}) with a duplicate;
                       auto: after the 95th percentile of the latencies so far, not under ${
                         ranges.hedge_delay[0]
                       }
  --concurrency-max N  with --concurrency auto, the most in flight, ${byDefault(
    'max_concurrent_requests_max',
  )}
  --dimensions N       dimensions asked of the server, 1 to 4294967295
  --respect-retry-after on|off
                       wait as long as a 429 or 503 says (Retry-After), pausing every
                       request to the server meanwhile, and pace by its x-ratelimit headers
                       (default on)
  --max-retry-wait S   the longest such wait honoured, ${byDefault('max_retry_wait_s')}${commonUsage(
    EMBED_CONCURRENCY,
    EMBED_CONCURRENCY_AUTO,
  )}`,
  post: `Usage: zorvane post --url URL --path /v1/... --input FILE --output FILE [options]

POSTs each line of FILE (a JSON payload) to --path and writes one line per payload, in order:
{"index": i, "answer": ...}, i the line's index in the whole input.

  --path PATH          the URL path to POST to (required)${commonUsage('requests in flight')}`,
};

const MAIN_USAGE = `Usage: zorvane <command> [options]

Commands:
  embed   embed the lines of a file into .npy, .f32 or .jsonl
  post    POST the JSON payloads of a .jsonl file, one answer each

Run \`zorvane <command> --help\` for its options.`;

const COMMON_OPTIONS = {
  url: { type: 'string', multiple: true },
  input: { type: 'string' },
  output: { type: 'string' },
  concurrency: { type: 'string' },
  timeout: { type: 'string' },
  shard: { type: 'string' },
  resume: { type: 'boolean' },
  'api-key-env': { type: 'string' },
  ca: { type: 'string' },
  cert: { type: 'string' },
  key: { type: 'string' },
  servername: { type: 'string' },
  http: { type: 'string' },
  'progress-every': { type: 'string' },
  'accept-encoding': { type: 'string' },
  help: { type: 'boolean', short: 'h' },
};

const OPTIONS = {
  embed: {
    ...COMMON_OPTIONS,
    model: { type: 'string' },
    field: { type: 'string' },
    'batch-size': { type: 'string' },
    'max-chars': { type: 'string' },
    'hedge-delay': { type: 'string' },
    'concurrency-max': { type: 'string' },
    dimensions: { type: 'string' },
    'respect-retry-after': { type: 'string' },
    'max-retry-wait': { type: 'string' },
  },
  post: { ...COMMON_OPTIONS, path: { type: 'string' } },
};

class UsageError extends Error {}

// The range of each option, as the usage text gives it. Counts are plain decimal digits: a sign,
// a fraction, an exponent, hex or a value past the range is refused here, never wrapped or
// rounded on its way to the library. Seconds are plain decimals.
const COUNTS = {
  'batch-size': ranges.batch_size,
  concurrency: ranges.max_concurrent_requests,
  'concurrency-max': ranges.max_concurrent_requests_max,
  'max-chars': ranges.max_chars_per_request,
  dimensions: [1, 2 ** 32 - 1],
};
const SECONDS = {
  timeout: ranges.timeout_s,
  'hedge-delay': ranges.hedge_delay,
  'max-retry-wait': ranges.max_retry_wait_s,
  'progress-every': [0.1, 86400],
};
const MAX_SHARDS = 1000000;

function count(values, name) {
  const text = values[name];
  if (text === undefined) return undefined;
  const [min, max] = COUNTS[name];
  const value = /^[0-9]+$/.test(text) ? Number(text) : NaN;
  if (!(value >= min && value <= max)) {
    throw new UsageError(`--${name} must be an integer from ${min} to ${max}, got "${text}"`);
  }
  return value;
}

function seconds(values, name) {
  const text = values[name];
  if (text === undefined) return undefined;
  const [min, max] = SECONDS[name];
  const value = /^([0-9]+\.?[0-9]*|\.[0-9]+)$/.test(text) ? Number(text) : NaN;
  if (!(value >= min && value <= max)) {
    throw new UsageError(
      `--${name} must be a number of seconds from ${min} to ${max}, ` + `got "${text}"`,
    );
  }
  return value;
}

function readShard(text) {
  if (text === undefined) return null;
  const m = /^([0-9]+)\/([0-9]+)$/.exec(text);
  const shard = m && { index: Number(m[1]), count: Number(m[2]) };
  if (!shard || shard.count < 1 || shard.count > MAX_SHARDS || shard.index >= shard.count) {
    throw new UsageError(`--shard must be I/N with 0 <= I < N <= ${MAX_SHARDS}, got "${text}"`);
  }
  return shard;
}

const HTTP_VALUES = ['2', '1.1', 'auto'];

function readHttp(text) {
  if (text === undefined) return 'auto';
  if (!HTTP_VALUES.includes(text)) {
    throw new UsageError(`--http must be 2, 1.1 or auto, got "${text}"`);
  }
  return text;
}

function onOff(values, name) {
  const text = values[name];
  if (text === undefined) return undefined;
  if (text !== 'on' && text !== 'off') {
    throw new UsageError(`--${name} must be a switch, on or off, got "${text}"`);
  }
  return text === 'on';
}

function readSettings(command, argv) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: OPTIONS[command], strict: true });
  } catch (err) {
    throw new UsageError(err.message);
  }
  const values = parsed.values;
  if (values.help) return { help: true };
  const required = ['url', command === 'embed' ? 'model' : 'path', 'input', 'output'];
  for (const name of required) {
    if (!values[name]) throw new UsageError(`--${name} is required`);
  }
  const settings = {
    url: values.url[0],
    endpoints: values.url.slice(1),
    input: values.input,
    output: values.output,
    resume: Boolean(values.resume),
    shard: readShard(values.shard),
    concurrency:
      command === 'embed' && values.concurrency === 'auto' ? 'auto' : count(values, 'concurrency'),
    timeout: seconds(values, 'timeout'),
    progressEvery: seconds(values, 'progress-every'),
    keyEnv: values['api-key-env'],
    ca: values.ca,
    cert: values.cert,
    key: values.key,
    servername: values.servername,
    http: readHttp(values.http),
    acceptEncoding: onOff(values, 'accept-encoding') ?? true,
  };
  if (settings.shard && settings.input === '-') {
    throw new UsageError('--shard needs an input file: its lines are counted first');
  }
  if (settings.resume && settings.output === '-') {
    throw new UsageError('--resume needs an output file');
  }
  if (command === 'embed') {
    if (!outputKind(settings.output)) {
      throw new UsageError(`--output must end in .npy, .f32 or .jsonl, got "${settings.output}"`);
    }
    Object.assign(settings, {
      model: values.model,
      field: values.field ?? 'text',
      jsonl: settings.input.endsWith('.jsonl'),
      batchSize: count(values, 'batch-size'),
      maxChars: count(values, 'max-chars'),
      hedgeDelay: values['hedge-delay'] === 'auto' ? 'auto' : seconds(values, 'hedge-delay'),
      concurrencyMax: count(values, 'concurrency-max'),
      dimensions: count(values, 'dimensions'),
      respectRetryAfter: onOff(values, 'respect-retry-after'),
      maxRetryWait: seconds(values, 'max-retry-wait'),
    });
    if (settings.concurrencyMax !== undefined && settings.concurrency !== 'auto') {
      throw new UsageError('--concurrency-max goes with --concurrency auto');
    }
  } else {
    settings.path = values.path;
  }
  return settings;
}

function apiKey(settings) {
  if (settings.keyEnv === undefined) return null; // the library reads its own variables
  const key = process.env[settings.keyEnv];
  if (!key) {
    throw new UsageError(`--api-key-env: environment variable ${settings.keyEnv} is not set`);
  }
  return key;
}

// The key the library will send, for keeping it out of what the command prints: its variables
// in its order, a set one counting even when empty.
function keyInUse(argv) {
  const at = argv.findIndex((a) => a === '--api-key-env' || a.startsWith('--api-key-env='));
  if (at !== -1) {
    const name = argv[at].includes('=') ? argv[at].slice(argv[at].indexOf('=') + 1) : argv[at + 1];
    return process.env[name] ?? '';
  }
  return process.env.KESTRIX_API_KEY ?? process.env.OPENAI_API_KEY ?? '';
}

// The library's rule for what of a key may show: the key itself, as it stands and as JSON
// escapes it, when it has 8 bytes or more; whatever follows "Bearer ", always.
function redact(text, key) {
  let out = text;
  if (Buffer.byteLength(key) >= 8) {
    for (const form of new Set([key, JSON.stringify(key).slice(1, -1)])) {
      out = out.split(form).join('[redacted]');
    }
  }
  // eslint-disable-next-line no-control-regex -- a token ends at a control character
  return out.replace(/(bearer[ \t]+)(?!\[redacted\])[^\x00-\x20\x7f"'\\,;]+/gi, '$1[redacted]');
}

function redacting(stream, key) {
  return {
    isTTY: stream.isTTY,
    write: (text) => stream.write(redact(String(text), key)),
  };
}

function sameFile(a, b) {
  if (path.resolve(a) === path.resolve(b)) return true;
  try {
    const x = fs.statSync(a);
    const y = fs.statSync(b);
    return x.dev === y.dev && x.ino === y.ino;
  } catch {
    return false; // one of them does not exist yet
  }
}

// Opening the output would empty the input it is (by another name, a link or a hard link).
function refuseOutputOverInput(settings) {
  if (settings.input === '-' || settings.output === '-') return;
  const written = [settings.output];
  if (outputKind(settings.output) === 'f32') written.push(`${settings.output}.json`);
  for (const file of written) {
    if (sameFile(settings.input, file)) {
      throw new UsageError(
        `${file === settings.output ? '--output' : `--output's sidecar`} ` +
          `${file} is the input file ${settings.input}: writing it would destroy the input`,
      );
    }
  }
}

// The lines to do, as global indices [start, end) (end null: to the end of standard input).
async function lineRange(settings) {
  if (settings.input === '-') return { start: 0, end: null };
  const total = await countLines(settings.input);
  if (!settings.shard) return { start: 0, end: total };
  return shardRange(total, settings.shard.index, settings.shard.count);
}

function describeRange(settings, range) {
  if (!settings.shard) return '';
  const { index, count } = settings.shard;
  const lines = range.end > range.start ? `lines ${range.start} to ${range.end - 1}` : 'no lines';
  return ` (shard ${index}/${count}: ${lines})`;
}

// A failure of the job itself: what was written stays, and --resume goes on from there.
class JobError extends Error {
  constructor(cause, rows) {
    super(cause.message);
    this.cause = cause;
    this.rows = rows;
  }
}

// The texts of the input's lines: plain, or a field of each JSONL line. As the lines come: at
// once from a file, as they arrive from standard input.
function texts(lines, settings, firstLine, tally) {
  let index = firstLine;
  const text = (line) => {
    tally.read++;
    if (!settings.jsonl) return line;
    let value;
    try {
      value = JSON.parse(line)[settings.field];
    } catch (err) {
      throw new Error(`input line ${index}: ${err.message}`);
    } finally {
      index++;
    }
    if (typeof value !== 'string') {
      throw new Error(`input line ${index - 1}: field "${settings.field}" is not a string`);
    }
    return value;
  };
  if (typeof lines[Symbol.asyncIterator] === 'function') {
    return (async function* fromStdin() {
      for await (const line of lines) yield text(line);
    })();
  }
  return (function* fromFile() {
    for (const line of lines) yield text(line);
  })();
}

async function runEmbed(client, settings, range, output, progress, tally) {
  const first = range.start + output.rows;
  const lines = texts(readLines(settings.input, first, range.end), settings, first, tally);
  const counts = { requests: 0, retries: 0, hedges: 0, concurrency: undefined, waited: 0 };
  const endpoints = new Map();
  const stream = client.embedStream(lines, {
    model: settings.model,
    dimensions: settings.dimensions,
    max_concurrent_requests: settings.concurrency,
    max_concurrent_requests_max: settings.concurrencyMax,
    batch_size: settings.batchSize,
    timeout_s: settings.timeout,
    max_chars_per_request: settings.maxChars,
    hedge_delay: settings.hedgeDelay,
    respect_retry_after: settings.respectRetryAfter,
    max_retry_wait_s: settings.maxRetryWait,
    onProgress: (p) => {
      Object.assign(counts, {
        requests: p.requests,
        retries: p.retries,
        hedges: p.hedges,
        concurrency: p.concurrency,
        waited: p.waited_s,
      });
      progress.update({ done: p.done, retries: p.retries, waited: p.waited_s });
    },
  });
  for await (const chunk of stream) {
    await output.writeRows(chunk.matrix, chunk.dimensions, range.start + output.rows);
    for (const e of chunk.endpoints) {
      const sum = endpoints.get(e.url) ?? { requests: 0, failures: 0 };
      sum.requests += e.requests;
      sum.failures += e.failures;
      endpoints.set(e.url, sum);
    }
  }
  // The chunks are calls that overlap in time, so their times ejected do not add up: the lines
  // give what does, the requests and failures.
  if (endpoints.size > 1) {
    const all = Math.max(
      1,
      [...endpoints.values()].reduce((n, e) => n + e.requests, 0),
    );
    tally.endpointLines = [...endpoints].map(
      ([url, e]) =>
        `  ${url}: ${e.requests} requests (${((100 * e.requests) / all).toFixed(0)} %), ` +
        `${e.failures} failures`,
    );
  }
  const waited = counts.waited > 0 ? `, waited ${counts.waited.toFixed(1)}s for the server` : '';
  const summary = `${counts.requests} requests, ${counts.retries} retries, ${counts.hedges} hedges${waited}`;
  if (settings.concurrency !== 'auto' || counts.concurrency === undefined) return summary;
  return `${summary}, ${counts.concurrency} in flight at the end`;
}

async function runPost(client, settings, range, output, progress, tally) {
  const concurrency = settings.concurrency ?? DEFAULTS.max_concurrent_requests;
  const slice = Math.max(1, concurrency * POST_SLICE_PER_REQUEST);
  let first = range.start + output.rows;
  let done = 0;
  let payloads = [];
  const flush = async () => {
    const answer = await client.batchPost(
      settings.path,
      payloads,
      settings.concurrency,
      settings.timeout,
    );
    const lines = answer.data.map((a, i) => `${JSON.stringify({ index: first + i, answer: a })}\n`);
    await output.writeLines(lines);
    first += payloads.length;
    done += payloads.length;
    payloads = [];
    progress.update({ done, retries: undefined });
  };
  let index = first;
  for await (const line of readLines(settings.input, first, range.end)) {
    tally.read++;
    try {
      payloads.push(JSON.parse(line));
    } catch (err) {
      throw new Error(`input line ${index}: ${err.message}`);
    }
    index++;
    if (payloads.length === slice) await flush();
  }
  if (payloads.length > 0) await flush();
  return `${done} requests`;
}

// The bytes of a PEM file named by --NAME; the library says what is wrong with its contents.
function pemFile(name, file) {
  try {
    return fs.readFileSync(file);
  } catch (err) {
    throw new UsageError(`--${name}: cannot read ${file}: ${err.message}`);
  }
}

// The constructor's options object from the command's flags.
function clientOptions(settings) {
  const options = {};
  if (settings.ca !== undefined) options.ca = pemFile('ca', settings.ca);
  if (settings.cert !== undefined) options.cert = pemFile('cert', settings.cert);
  if (settings.key !== undefined) options.key = pemFile('key', settings.key);
  if (settings.servername !== undefined) options.servername = settings.servername;
  options.http = settings.http;
  options.accept_encoding = settings.acceptEncoding;
  if (settings.endpoints.length > 0) options.endpoints = settings.endpoints;
  return options;
}

async function runJob(command, settings, stderr) {
  const { ZorvaneClient } = require('../..');
  const client = new ZorvaneClient(settings.url, apiKey(settings), clientOptions(settings));
  refuseOutputOverInput(settings);
  const range = await lineRange(settings);
  const output = openOutput(settings.output, settings.resume);
  const total = range.end === null ? null : range.end - range.start;
  if (total !== null && output.rows > total) {
    throw new Error(`${settings.output} holds ${output.rows} rows, more than the ${total} to do`);
  }
  if (output.rows > 0 && output.firstIndex !== undefined && output.firstIndex !== range.start) {
    throw new Error(
      `${settings.output} starts at line ${output.firstIndex}, not at line ` +
        `${range.start}: it is not this shard's output`,
    );
  }
  const progress = new Progress({
    label: `zorvane ${command}`,
    total: total === null ? null : total - output.rows,
    before: output.rows,
    stream: stderr,
    lineEvery: settings.progressEvery === undefined ? undefined : settings.progressEvery * 1000,
  });
  const before = output.rows;
  const tally = { read: 0 };
  let counts;
  try {
    counts = await (command === 'embed' ? runEmbed : runPost)(
      client,
      settings,
      range,
      output,
      progress,
      tally,
    );
    await output.finish(settings.dimensions);
  } catch (err) {
    // What arrived is written out before the job reports its failure: --resume goes on from it.
    await output.finish(settings.dimensions).catch(() => {});
    progress.end();
    throw new JobError(err, output.rows);
  }
  const rows = output.rows - before;
  // Every line of the range has its row, or the run says it failed: an input that changed while
  // it was read must not pass for a finished job.
  const expected = total === null ? tally.read : total - before;
  if (tally.read !== expected || rows !== expected) {
    progress.end();
    throw new Error(
      tally.read !== expected
        ? `read ${tally.read} of the ${expected} lines of its range, and wrote ${rows} rows: the ` +
            'input changed while it was read'
        : `wrote ${rows} rows for the ${expected} lines read`,
    );
  }
  const elapsed = progress.elapsed();
  const resumed = before > 0 ? ` after ${before} from an earlier run` : '';
  progress.end(
    `zorvane ${command}: ${rows} rows${resumed}${describeRange(settings, range)} in ` +
      `${elapsed.toFixed(1)} s (${(rows / Math.max(elapsed, 1e-3)).toFixed(1)}/s), ${counts} -> ` +
      `${settings.output === '-' ? 'standard output' : settings.output}` +
      (tally.endpointLines ? `\n${tally.endpointLines.join('\n')}` : ''),
  );
}

// Returns the exit status; `stderr` is where messages, progress and usage go.
async function main(argv, { stderr: terminal = process.stderr, stdout = process.stdout } = {}) {
  const [command, ...rest] = argv;
  // Whatever a server echoed into a message, what the command prints carries no key.
  const stderr = redacting(terminal, keyInUse(rest));
  if (command === '-h' || command === '--help') {
    stdout.write(`${MAIN_USAGE}\n`);
    return 0;
  }
  if (!OPTIONS[command]) {
    stderr.write(
      `zorvane: ${command ? `unknown command "${command}"` : 'no command'}\n\n` + `${MAIN_USAGE}\n`,
    );
    return 2;
  }
  let settings;
  try {
    settings = readSettings(command, rest);
    if (settings.help) {
      stdout.write(`${USAGE[command]}\n`);
      return 0;
    }
    await runJob(command, settings, stderr);
    return 0;
  } catch (err) {
    // The library refuses bad settings with InvalidArg, at once or at the first request.
    const cause = err instanceof JobError ? err.cause : err;
    if (err instanceof UsageError || cause.code === 'InvalidArg') {
      stderr.write(`zorvane ${command}: ${err.message}\n\n${USAGE[command]}\n`);
      return 2;
    }
    const rows = err instanceof JobError ? err.rows : 0;
    stderr.write(`zorvane ${command}: failed: ${err.message}\n`);
    if (err instanceof JobError && settings.output !== '-') {
      stderr.write(
        `zorvane ${command}: ${rows} rows are in ${settings.output}; run the same ` +
          'command with --resume to go on from there\n',
      );
    }
    return 1;
  }
}

module.exports = { main };
