// Compiled, never run (npx tsc --noEmit -p test/types): the declared surface accepts what
// callers write and rejects what they must not.
import { ZorvaneClient } from '../..';
import type {
  BatchPostResponse,
  ClassificationResponse,
  EmbedChunk,
  EmbedProgress,
  EmbedVectorsResponse,
  JsonValue,
  OpenAIEmbeddingsResponse,
  RerankResponse,
  ZorvaneError,
} from '../..';

const client = new ZorvaneClient('http://127.0.0.1:8080', 'key');
new ZorvaneClient('http://127.0.0.1:8080');
new ZorvaneClient('http://127.0.0.1:8080', null);
new ZorvaneClient('http://127.0.0.1:8080', null, { http: 'auto' });
new ZorvaneClient('https://127.0.0.1:8443', null, {
  ca: [new Uint8Array(3), 'pem'],
  cert: new Uint8Array(3),
  key: 'pem',
  passphrase: 'p',
  servername: 'inference.internal',
});
new ZorvaneClient('http://10.0.0.1:8080', null, { endpoints: ['http://10.0.0.2:8080'] });
// @ts-expect-error `endpoints` is a list of URLs
new ZorvaneClient('http://10.0.0.1:8080', null, { endpoints: 'http://10.0.0.2:8080' });
// @ts-expect-error `ca` is PEM text or bytes
new ZorvaneClient('https://127.0.0.1:8443', null, { ca: 5 });
new ZorvaneClient('http://127.0.0.1:8080', null, { accept_encoding: true });
// @ts-expect-error on or off, as a boolean
new ZorvaneClient('http://127.0.0.1:8080', null, { accept_encoding: 'on' });
// @ts-expect-error the key is text
new ZorvaneClient('http://127.0.0.1:8080', 42);
// @ts-expect-error the base URL is required
new ZorvaneClient();

async function calls(): Promise<void> {
  const e: OpenAIEmbeddingsResponse = await client.embed(['a'], 'm');
  await client.embed(['a'], 'm', 'float', 8, 'u', 32, 128, 10, 1000, 0.5);
  await client.embed(['a'], 'm', null, null, null, null, null, null, null, null);
  const first: (number | null)[] = e.data[0].embedding;
  const times: number[] = e.individual_request_times;
  const total: number = e.total_time + e.usage.prompt_tokens + first.length + times.length;
  void total;
  // @ts-expect-error texts, not a single text
  await client.embed('a', 'm');
  // @ts-expect-error ten parameters at most
  await client.embed(['a'], 'm', null, null, null, null, null, null, null, null, null);

  const r: RerankResponse = await client.rerank('q', ['a'], true, true, false, 'Left');
  const text: string | null = r.data[0].text;
  void text;
  // @ts-expect-error a flag is a boolean
  await client.rerank('q', ['a'], 1);

  const c: ClassificationResponse = await client.classify(['a']);
  const label: string = c.data[0][0].label;
  void label;

  const payloads: JsonValue[] = [{ a: [1, 'x', null, { b: true }] }, null, 'text', 5];
  const b: BatchPostResponse = await client.batchPost('/p', payloads, 4, 30);
  const headers: Record<string, string> = b.response_headers[0];
  const body: JsonValue = b.data[0];
  void headers;
  void body;
  // @ts-expect-error functions are not JSON
  await client.batchPost('/p', [() => 1]);
  // @ts-expect-error undefined is not JSON
  await client.batchPost('/p', [{ a: undefined }]);

  const controller = new AbortController();
  const v: EmbedVectorsResponse = await client.embedVectors(['a'], {
    model: 'm',
    encoding_format: 'base64',
    batch_size: 64,
    signal: controller.signal,
    onProgress: (p: EmbedProgress) => void (p.done + (p.total ?? 0)),
    accept_encoding: false,
  });
  const row: Float32Array = v.vectors[0];
  const cells: number = v.matrix.length + v.dimensions + row.length;
  const seen: number = v.endpoints[0].requests + v.endpoints[0].failures + v.endpoints[0].ejected_s;
  const where: string = v.endpoints[0].url;
  void [seen, where];
  void cells;
  await client.embedVectors(['a']);
  // @ts-expect-error one of two formats
  await client.embedVectors(['a'], { encoding_format: 'int8' });
  // @ts-expect-error settings are named, not positional
  await client.embedVectors(['a'], 'm');
  const paced = await client.embedVectors(['a'], {
    max_concurrent_requests: 'auto',
    max_concurrent_requests_max: 64,
    hedge_delay: 'auto',
    onProgress: (p: EmbedProgress) => void p.concurrency,
  });
  const limits: number = paced.concurrency.final + paced.concurrency.backoffs;
  void limits;
  // @ts-expect-error 'auto' or a number
  await client.embedVectors(['a'], { max_concurrent_requests: 'fast' });
  const into = new Float32Array(new SharedArrayBuffer(64));
  const placed: Float32Array = (await client.embedVectors(['a'], { out: into, out_offset: 1 }))
    .matrix;
  void placed;
  // @ts-expect-error rows are float32
  await client.embedVectors(['a'], { out: new Float64Array(4) });
  void client.embedStream(['a'], { out: into, out_offset: 2 });

  async function* lines() {
    yield 'a';
  }
  for await (const chunk of client.embedStream(lines(), { max_concurrent_requests: 4 })) {
    const at: number = chunk.offset + chunk.request_time;
    const rows: Float32Array[] = chunk.vectors;
    void at;
    void rows;
  }
  const chunks: AsyncIterableIterator<EmbedChunk> = client.embedStream(['a', 'b']);
  void chunks;
  // @ts-expect-error texts, not numbers
  client.embedStream([1, 2]);

  try {
    await client.embed([], 'm');
  } catch (err) {
    const code: string = (err as ZorvaneError).code;
    void code;
  }
}
void calls;
