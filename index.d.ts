// Types of the package: one class whose methods return Promises, and one an async iterable.

/** Any JSON value: what a `batchPost` payload may hold and what its answers are read as. */
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/** A response header map: lower-case header names to values, names in ascending order. */
export type HeaderMap = Record<string, string>;

/**
 * How a call fails. Settled calls reject with an `Error` whose `code` is `"InvalidArg"`
 * (an empty input list, a setting out of range, a missing API key) or `"GenericFailure"`
 * (HTTP status, timeout, connection, decoding, an answer that does not fit its batch, and
 * every other failure); `message` is the failure's own text, with no kind prefix. Wrong
 * argument types are thrown synchronously as a `TypeError` whose `code` names the failed check
 * (`"napi_string_expected"`, `"napi_number_expected"`, `"napi_boolean_expected"`,
 * `"napi_array_expected"`, `"napi_invalid_arg"`) and whose message names the argument.
 */
export interface ZorvaneError extends Error {
  code: 'InvalidArg' | 'GenericFailure' | `napi_${string}`;
}

export interface OpenAIUsage {
  prompt_tokens: number;
  total_tokens: number;
}

export interface OpenAIEmbeddingData {
  object: string;
  /**
   * The 32-bit floats the server sent, each widened exactly (0.1 reads as
   * 0.10000000149011612); empty when the server sent base64 text, which is not decoded.
   * A value beyond the 32-bit range, or not finite, reads as null.
   */
  embedding: (number | null)[];
  /** Position of the input text within the whole call. */
  index: number;
}

export interface OpenAIEmbeddingsResponse {
  data: OpenAIEmbeddingData[];
  /** Wall-clock time of each request, in seconds, in batch order. */
  individual_request_times: number[];
  model: string;
  object: string;
  /** Header maps carried by the answers' bodies; normally empty. */
  response_headers: HeaderMap[];
  /** Wall-clock time of the whole call, in seconds. */
  total_time: number;
  usage: OpenAIUsage;
}

export interface RerankResult {
  /** Position of the text within the whole call. */
  index: number;
  score: number;
  /** The text, when `return_text` was true; otherwise null. */
  text: string | null;
}

export interface RerankResponse {
  data: RerankResult[];
  /** Wall-clock time of each request, in seconds, in batch order. */
  individual_request_times: number[];
  object: string;
  /** Always empty. */
  response_headers: HeaderMap[];
  /** Wall-clock time of the whole call, in seconds. */
  total_time: number;
}

export interface ClassificationResult {
  label: string;
  score: number;
}

export interface ClassificationResponse {
  /** One list of label scores per input, in input order. */
  data: ClassificationResult[][];
  /** Wall-clock time of each request, in seconds, in batch order. */
  individual_request_times: number[];
  object: string;
  /** Always empty. */
  response_headers: HeaderMap[];
  /** Wall-clock time of the whole call, in seconds. */
  total_time: number;
}

export interface BatchPostResponse {
  /**
   * Each payload's answer body, parsed, in payload order. Object members are in ascending
   * order of their names; an unsigned integer of 2^63 or more reads as a string of its digits.
   */
  data: JsonValue[];
  /** Wall-clock time of each request, in seconds, in payload order. */
  individual_request_times: number[];
  /** Each answer's response headers, in payload order. */
  response_headers: HeaderMap[];
  /** Wall-clock time of the whole call, in seconds. */
  total_time: number;
}

/** Where a call or stream stands; see {@link EmbedVectorsOptions.onProgress}. */
export interface EmbedProgress {
  /** Texts answered so far; never goes down. */
  done: number;
  /** Texts in all; null for a stream whose source is not an array. */
  total: number | null;
  /** Requests answered so far. */
  requests: number;
  /** Requests sent again after a failure, so far. */
  retries: number;
  /** Duplicate requests sent to race a slow one, so far. */
  hedges: number;
  /**
   * Requests (for a stream: chunks) the call lets be in flight now: the limit `'auto'` has
   * found so far, else `max_concurrent_requests`.
   */
  concurrency: number;
  /** Seconds since the call started. */
  elapsed_s: number;
  /**
   * Seconds of wall time the call's sending was held back by its server: a pause for a
   * Retry-After or a refused connection, or the x-ratelimit pace. Requests held together count
   * once.
   */
  waited_s: number;
}

/**
 * The settings of `embedVectors` and `embedStream`, all optional. The batching settings have
 * `embed`'s names, defaults, checks and messages. Counts are taken exactly, never wrapped or
 * truncated: a number that is no integer in its range (1.5, -1, NaN, 2^32 + 5) rejects with
 * `"InvalidArg"` (`batch_size must be an integer from 1 to 1024, got 1.5`) before anything is
 * sent.
 */
export interface EmbedVectorsOptions {
  /** Passed to the server when given; left out of the request otherwise. */
  model?: string | null;
  /** Passed to the server when given; an integer from 1 to 2^32 - 1. */
  dimensions?: number | null;
  /** Passed to the server when given. */
  user?: string | null;
  /** 1 to 1024; default 32. For a stream: chunks (each one request) in flight at once.
   * `'auto'`: as many as the server serves at once without queueing, found and followed as
   * the call runs: it starts at 4 (or the max, if lower), grows while latency holds, backs off
   * as latency rises and halves on a 429, a 503 or a timeout, within 1 and
   * `max_concurrent_requests_max`. A stream keeps one limit for all its chunks. */
  max_concurrent_requests?: number | 'auto' | null;
  /** With `'auto'`, the most in flight: 1 to 1024; default 256. */
  max_concurrent_requests_max?: number | null;
  /** Texts per request, 1 to 1024; default 128. For a stream: texts per chunk. */
  batch_size?: number | null;
  /** Per-request timeout in seconds, from 1 to 3600; default 3600. */
  timeout_s?: number | null;
  /** Batch by characters (Unicode scalar values) as well as by count; 50 to 256000. */
  max_chars_per_request?: number | null;
  /**
   * Seconds after which a slow request is raced by a duplicate; default no hedging. `'auto'`:
   * after the 95th percentile of the call's latest answers (per text, times the request's
   * texts), never under 0.2 s, and no hedge before 20 answers are in.
   */
  hedge_delay?: number | 'auto' | null;
  /**
   * Heed the server's word; default true. A 429 or 503 with `Retry-After` (seconds or an HTTP
   * date) or `retry-after-ms` is retried after that wait (plus up to 0.1 s of jitter), and no
   * request of the client is sent to the server before it ends; such waits spend no retry and
   * no budget, for as long as the request's `timeout_s` from its first attempt lasts (a wait
   * that would pass it ends the call with the 429). Answers' `x-ratelimit-remaining-requests`
   * / `-tokens` with their `x-ratelimit-reset-*` pace the sending so the count lasts to the
   * reset. false: 429 and 503 are retried on the fixed schedule, and nothing is paced.
   */
  respect_retry_after?: boolean | null;
  /** The longest announced wait honoured, in seconds, from 0 to 3600; default 60. */
  max_retry_wait_s?: number | null;
  /**
   * How the server sends the rows: `"float"` (JSON numbers; the default, and then not sent)
   * or `"base64"` (little-endian float32, about a third of the bytes). Both are decoded
   * natively into the same Float32Array; an answer in the other format is read as well.
   */
  encoding_format?: 'float' | 'base64' | null;
  /**
   * Aborting rejects the call (or the stream's pending `next()`) with the signal's reason, an
   * `AbortError` DOMException when none was given; every request in flight is reset and
   * nothing more is sent. An already aborted signal rejects before anything is sent. Calls and
   * streams sharing a signal hold one listener on it between them, however many they are.
   */
  signal?: AbortSignal | null;
  /**
   * Called on the JS thread at most about ten times a second while the call runs, and once
   * at its end. What it throws is ignored, and so is the rejection of a Promise it returns
   * (not awaited).
   */
  onProgress?: ((progress: EmbedProgress) => void | Promise<unknown>) | null;
  /**
   * Whether this call's requests ask for compressed answers (`accept-encoding: zstd,
   * gzip;q=0.9`); default the client's `accept_encoding`, else true. Compressed answers are
   * decoded as they arrive either way, and the 256 MiB body limit counts decoded bytes.
   */
  accept_encoding?: boolean | null;
  /**
   * The caller's Float32Array the rows are written into, from row `out_offset` on, in place of
   * a matrix of the call's own; the result's `matrix` and `vectors` are then views of it, no
   * copy. A stream puts each chunk's rows at `out_offset + chunk.offset`, and a chunk past the
   * end of `out` fails the stream there, as a failed chunk does. It may be over a
   * `SharedArrayBuffer`, so that worker threads read the rows after the call. It must hold
   * `(out_offset + input.length) * dimensions` floats: with `dimensions` given, a shorter one
   * rejects with `"InvalidArg"` before anything is sent; else the first answer tells the rows'
   * length and the call rejects with `"InvalidArg"` there, no row written. Either message names
   * both sizes. The call holds `out` until it settles; rows of a call that fails may be partly
   * written. Not a Float32Array, over a resizable ArrayBuffer or a detached one: a TypeError
   * (code `napi_invalid_arg`). A plain ArrayBuffer is marked untransferable
   * (`worker_threads.markAsUntransferable`), for good: the runtime threads write into it while
   * the call runs, so a `postMessage` or `structuredClone` that lists it in its transfer list
   * copies it (Node 20) or throws (later releases) in place of moving it away, during the call
   * and after. `ArrayBuffer.prototype.transfer()` (Node 21 and later) is not kept from it: do
   * not call it on the buffer while a call runs. On a Node without `process.getBuiltinModule`
   * (before 20.16) only a SharedArrayBuffer is taken. A call that fails or is aborted writes no
   * row into `out` once it has rejected.
   */
  out?: Float32Array | null;
  /** With `out`: the row of `out` that input 0 goes to; an integer from 0; default 0. */
  out_offset?: number | null;
}

/** What one base URL saw during one call, summed over the addresses of its host. */
export interface EndpointFigures {
  /** The base URL, without a trailing `/`. */
  url: string;
  /** Attempts sent to it, retries and hedges included. */
  requests: number;
  /** Attempts that counted against it: refused or lost connections, resets, 5xx answers. */
  failures: number;
  /** Seconds its addresses spent ejected (out of rotation) during the call, summed. */
  ejected_s: number;
}

/** A call's in-flight limit over its life. */
export interface ConcurrencyHistory {
  /** Times a 429, a 503 or a timeout made it back off. */
  backoffs: number;
  /** Where it ended. */
  final: number;
  max: number;
  min: number;
}

export interface EmbedVectorsResponse {
  /** The call's in-flight limit: fixed, or what `'auto'` found. */
  concurrency: ConcurrencyHistory;
  /** The length of every row. */
  dimensions: number;
  /** One row per base URL (the constructor's first argument, then `endpoints`), in that order. */
  endpoints: EndpointFigures[];
  /** Wall-clock time of each request, in seconds, in batch order. */
  individual_request_times: number[];
  /**
   * Every row, row-major in input order: `input.length * dimensions` values, exactly the
   * 32-bit floats the server sent (NaN and infinities included), over memory of its own. With
   * `out`: `out.subarray(out_offset * dimensions, (out_offset + input.length) * dimensions)`,
   * a new view of out's memory (not `out` itself, even when it covers all of it).
   */
  matrix: Float32Array;
  /** The first batch's model. */
  model: string;
  /** Header maps carried by the answers' bodies; normally empty. */
  response_headers: HeaderMap[];
  /** Wall-clock time of the whole call, in seconds. */
  total_time: number;
  usage: OpenAIUsage;
  /** `vectors[i]` is input i's row: a view into `matrix` (writing one writes the other). */
  vectors: Float32Array[];
  /** As the last progress report's {@link EmbedProgress.waited_s}. */
  waited_s: number;
}

/** Some consecutive texts of an `embedStream` source. */
export interface EmbedChunk {
  dimensions: number;
  /** The chunk's call's figures per endpoint, as {@link EmbedVectorsResponse.endpoints}. */
  endpoints: EndpointFigures[];
  /** The chunk's rows, row-major: `vectors.length * dimensions` values. */
  matrix: Float32Array;
  model: string;
  /** The place in the source of the chunk's first text. */
  offset: number;
  /** Seconds its request (or requests) took. */
  request_time: number;
  usage: OpenAIUsage;
  /** Views into `matrix`, one per text. */
  vectors: Float32Array[];
}

/**
 * A client of one inference server. Every call cuts its inputs into batches, sends them
 * concurrently over pooled HTTP/2 connections, retries failed requests within the call's
 * budget, and resolves with the answers in input order, or rejects with the first failure.
 *
 * The positional methods' counts (`max_concurrent_requests`, `batch_size`,
 * `max_chars_per_request`, `dimensions`) are read as unsigned 32-bit integers (a negative or
 * fractional number wraps or truncates, and the settings check then judges the result);
 * `embedVectors` and `embedStream` take them exactly (see {@link EmbedVectorsOptions}). `null` and
 * `undefined` mean "use the default".
 * Idle clients never keep the process alive; a pending call does, until it settles.
 */
/** The constructor's third argument: how the client reaches its server. */
export interface ClientOptions {
  /**
   * Whether requests ask for compressed answers (`accept-encoding: zstd, gzip;q=0.9`): true or
   * false for every method. Absent: `embedVectors` and `embedStream` ask (their own
   * `accept_encoding` overrides this per call), `embed`, `rerank`, `classify` and `batchPost`
   * do not. Answers in gzip, deflate or zstd are decoded either way; another coding fails the
   * request, naming it.
   */
  accept_encoding?: boolean;
  /**
   * The HTTP spoken: `'2'` (HTTP/2 with prior knowledge, ALPN "h2" over TLS; the default),
   * `'1.1'` (HTTP/1.1, kept-alive connections, one per request in flight; for HTTP/1.1-only
   * servers such as uvicorn, Go's net/http or nginx's default listener) or `'auto'` (over TLS
   * what the server picks by ALPN; over cleartext HTTP/2, then HTTP/1.1 for an origin that
   * answers the HTTP/2 preface in HTTP/1.x or closes on it). A server that does not speak the
   * HTTP chosen fails the call at once with a message naming the value to pass.
   */
  http?: '2' | '1.1' | 'auto';
  /**
   * PEM certificates trusted in addition to the built-in roots and those of the file named by
   * `NODE_EXTRA_CA_CERTS` (never instead of them): one or more per string or Buffer (any `Uint8Array`). Default none.
   */
  ca?: string | Uint8Array | (string | Uint8Array)[];
  /** The client certificate (PEM: the leaf, then its chain) for mutual TLS; needs `key`. */
  cert?: string | Uint8Array;
  /**
   * More base URLs of the same service, each checked as the first argument is; a repeat counts
   * once. `embedVectors` and `embedStream` spread their requests over all of them (and every
   * address of each host), least outstanding first (weighed by latency for a much slower
   * one), skipping one that asked for a pause, ejecting one that fails three times in a row;
   * the positional methods use the first argument alone. Default none.
   */
  endpoints?: string[];
  /** The PEM private key of `cert`; needs `cert`. */
  key?: string | Uint8Array;
  /** Decrypts an encrypted `key`. */
  passphrase?: string;
  /**
   * The name sent in SNI and checked against the server's certificate, when it differs from the
   * URL's host (a host name or an IP address). Default: the URL's host. No option turns
   * verification off.
   */
  servername?: string;
}

export class ZorvaneClient {
  /**
   * Builds the client without contacting the server.
   * @param base_url The server's base URL, used as given (e.g. `"http://127.0.0.1:8080"`);
   *   one with user information (`user:password@`) is refused.
   * @param api_key Sent as the bearer token. When absent: `KESTRIX_API_KEY`, then
   *   `OPENAI_API_KEY`. An empty string is a key. No message ever shows it (see the README for
   *   the rule).
   * @param options How the client reaches its server (see {@link ClientOptions}); an unknown
   *   key is refused.
   * @throws {ZorvaneError} `"InvalidArg"` when no key is found anywhere, for a base URL with
   *   user information, or for an unknown option or a value outside its set (a TLS option whose
   *   PEM is unusable included: the message names the option and why); a `TypeError` for a
   *   wrong argument type.
   */
  constructor(base_url: string, api_key?: string | null, options?: ClientOptions | null);

  /**
   * Embeddings of `input`, posted to "/v1/embeddings".
   * @param input Texts, in order; an empty list rejects with "Input list cannot be empty".
   * @param model Model name, passed to the server.
   * @param encoding_format Passed to the server when given (`"float"` or `"base64"`).
   * @param dimensions Passed to the server when given.
   * @param user Passed to the server when given.
   * @param max_concurrent_requests Requests in flight at once; default 32.
   * @param batch_size Texts per request; default 128.
   * @param timeout_s Per-request timeout in seconds, from 1 to 3600; default 3600.
   * @param max_chars_per_request Batch by characters (Unicode scalar values) instead of by
   *   count; default: by count.
   * @param hedge_delay Seconds after which a slow request is raced by a duplicate; default
   *   no hedging.
   * @returns Rejects with a {@link ZorvaneError}.
   */
  embed(
    input: string[],
    model: string,
    encoding_format?: string | null,
    dimensions?: number | null,
    user?: string | null,
    max_concurrent_requests?: number | null /* 32 */,
    batch_size?: number | null /* 128 */,
    timeout_s?: number | null /* 3600 */,
    max_chars_per_request?: number | null,
    hedge_delay?: number | null,
  ): Promise<OpenAIEmbeddingsResponse>;

  /**
   * Embeddings of `input` as one Float32Array, posted to "/v1/embeddings" in batches as
   * `embed` posts them, with the same retries, hedging, failures and messages. Rows are
   * placed by their `index`, whatever order the server lists them in.
   * @param input Texts, in order; an empty list rejects with "Input list cannot be empty".
   * @returns Rejects with a {@link ZorvaneError}, also when an answer's rows differ in length
   *   (`The server answered embeddings of different lengths: 3 values for input 2, 4 values
   *   for input 0`), a row has no values, a base64 row is not whole floats, or the matrix is
   *   more than memory or a Float32Array holds; or with the signal's reason.
   * @throws A `TypeError` for an argument of the wrong type; what a signal's `addEventListener`
   *   throws.
   */
  embedVectors(input: string[], options?: EmbedVectorsOptions | null): Promise<EmbedVectorsResponse>;

  /**
   * Embeddings of texts read lazily from `source`, as chunks in source order covering every
   * text once. At most `max_concurrent_requests` chunks are in flight, and four more held in
   * all, answered and waiting for the consumer; past that, the source is not read. Leaving the loop (or `return()`)
   * and aborting the signal close the source and reset the requests in flight. A failed chunk
   * (or a source that throws) ends the stream there: nothing more is read or sent, the chunks
   * after it are reset, the chunks before it still come, in order, and then `next()` rejects
   * with what `embedVectors` would reject with (or the source's error).
   * @throws A `TypeError` for a source that is not iterable or an option of the wrong type, as
   *   `embedVectors` throws it; what a signal's `addEventListener` throws.
   */
  embedStream(
    source: Iterable<string> | AsyncIterable<string>,
    options?: EmbedVectorsOptions | null,
  ): AsyncIterableIterator<EmbedChunk>;

  /**
   * Relevance of each text to `query`, posted to "/rerank".
   * @param texts An empty list rejects with "Texts list cannot be empty".
   * @param raw_scores Default false.
   * @param return_text Include each text in its result; default false.
   * @param truncate Default false.
   * @param truncation_direction Passed on unchanged; default `"Right"`.
   * @param max_concurrent_requests Default 32.
   * @param batch_size Default 128.
   * @param timeout_s Per-request timeout in seconds; default 3600.
   * @param max_chars_per_request Default: batch by count.
   * @param hedge_delay Seconds; default no hedging.
   * @returns Rejects with a {@link ZorvaneError}.
   */
  rerank(
    query: string,
    texts: string[],
    raw_scores?: boolean | null /* false */,
    return_text?: boolean | null /* false */,
    truncate?: boolean | null /* false */,
    truncation_direction?: string | null /* "Right" */,
    max_concurrent_requests?: number | null /* 32 */,
    batch_size?: number | null /* 128 */,
    timeout_s?: number | null /* 3600 */,
    max_chars_per_request?: number | null,
    hedge_delay?: number | null,
  ): Promise<RerankResponse>;

  /**
   * Label scores of each input, posted to "/predict".
   * @param inputs An empty list rejects with "Inputs list cannot be empty".
   * @param raw_scores Default false.
   * @param truncate Default false.
   * @param truncation_direction Passed on unchanged; default `"Right"`.
   * @param max_concurrent_requests Default 32.
   * @param batch_size Default 128.
   * @param timeout_s Per-request timeout in seconds; default 3600.
   * @param max_chars_per_request Default: batch by count.
   * @param hedge_delay Seconds; default no hedging.
   * @returns Rejects with a {@link ZorvaneError}.
   */
  classify(
    inputs: string[],
    raw_scores?: boolean | null /* false */,
    truncate?: boolean | null /* false */,
    truncation_direction?: string | null /* "Right" */,
    max_concurrent_requests?: number | null /* 32 */,
    batch_size?: number | null /* 128 */,
    timeout_s?: number | null /* 3600 */,
    max_chars_per_request?: number | null,
    hedge_delay?: number | null,
  ): Promise<ClassificationResponse>;

  /**
   * Posts each payload as its own request to `url_path` under the base URL.
   * @param url_path Appended to the base URL, e.g. `"/v1/score"`.
   * @param payloads JSON values; object members are sent in ascending order of their names,
   *   an integral number within [-2^31, 2^32-1] as an integer and any other number with a
   *   fractional part. NaN, infinities, `undefined`, functions, symbols and bigints anywhere
   *   inside throw synchronously. An empty list rejects with "Payloads list cannot be empty".
   * @param max_concurrent_requests Default 32.
   * @param timeout_s Per-request timeout in seconds; default 3600.
   * @returns Rejects with a {@link ZorvaneError}.
   */
  batchPost(
    url_path: string,
    payloads: JsonValue[],
    max_concurrent_requests?: number | null /* 32 */,
    timeout_s?: number | null /* 3600 */,
  ): Promise<BatchPostResponse>;
}
