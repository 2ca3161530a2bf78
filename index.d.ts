// Types of the package: one class whose four methods return Promises.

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

/**
 * A client of one inference server. Every call cuts its inputs into batches, sends them
 * concurrently over pooled HTTP/2 connections, retries failed requests within the call's
 * budget, and resolves with the answers in input order, or rejects with the first failure.
 *
 * Counts (`max_concurrent_requests`, `batch_size`, `max_chars_per_request`, `dimensions`) are
 * read as unsigned 32-bit integers (a negative or fractional number wraps or truncates, and the
 * settings check then judges the result). `null` and `undefined` mean "use the default".
 * Idle clients never keep the process alive; a pending call does, until it settles.
 */
export class ZorvaneClient {
  /**
   * Builds the client without contacting the server.
   * @param base_url The server's base URL, used as given (e.g. `"http://127.0.0.1:8080"`).
   * @param api_key Sent as the bearer token. When absent: `KESTRIX_API_KEY`, then
   *   `OPENAI_API_KEY`. An empty string is a key.
   * @throws {ZorvaneError} `"InvalidArg"` when no key is found anywhere; a `TypeError` for a
   *   wrong argument type.
   */
  constructor(base_url: string, api_key?: string | null);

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
