// A bare h2c responder written frame by frame, for answers Node's http2 cannot send: by default
// a header block that adds one large field to the HPACK dynamic table and then refers to it over
// and over, so ~100 KB on the wire decode to hundreds of megabytes (every answer a 200 with such
// a block and the body {"ok":1}); with startFrameServer, any bytes at all. It reads no request
// header (they are HPACK) and assumes each request's headers fit one HEADERS frame and the
// default 4096-byte table.
'use strict';

const net = require('node:net');

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
const DATA = 0x0;
const HEADERS = 0x1;
const RST_STREAM = 0x3;
const SETTINGS = 0x4;
const CONTINUATION = 0x9;
const END_STREAM = 0x1;
const END_HEADERS = 0x4;
const ACK = 0x1;
const SETTINGS_MAX_FRAME_SIZE = 0x5;

// One field of 32 + 7 + VALUE_BYTES = 3039 bytes: under 3/4 of the table, so a real encoder
// would index it too.
const NAME = 'x-flood';
const VALUE_BYTES = 3000;
const FIELD_SIZE = NAME.length + VALUE_BYTES + 32;
const STATUS_200_SIZE = ':status'.length + '200'.length + 32;
const BODY = Buffer.from('{"ok":1}');

function frame(type, flags, streamId, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9);
  head.writeUIntBE(payload.length, 0, 3);
  head[3] = type;
  head[4] = flags;
  head.writeUInt32BE(streamId, 5);
  return Buffer.concat([head, payload]);
}

// An HPACK integer with a 7-bit prefix under the first byte's `high` bits.
function integer(value, high) {
  if (value < 127) return [high | value];
  const bytes = [high | 127];
  for (value -= 127; value >= 128; value >>= 7) bytes.push((value & 127) | 128);
  bytes.push(value);
  return bytes;
}

function literal(text) {
  return Buffer.concat([Buffer.from(integer(text.length, 0)), Buffer.from(text, 'latin1')]);
}

// ":status: 200" (static entry 8), then the field added to the table (it becomes entry 62,
// the newest), then `repeats` references to entry 62.
function floodBlock(repeats) {
  return Buffer.concat([
    Buffer.from([0x88, 0x40]),
    literal(NAME),
    literal('v'.repeat(VALUE_BYTES)),
    Buffer.alloc(repeats, 0x80 | 62),
  ]);
}

// `answerFor({ n, streamId, maxFrame, record })`: the bytes that answer the n-th request
// (0-based, in arrival order over all connections), written at once after its last frame;
// `record` is its entry in `requests`. Records the requests answered and the RST_STREAMs
// received.
async function startFrameServer(answerFor) {
  const state = { requests: [], resets: [], connections: 0 };
  const sockets = new Set();
  const server = net.createServer((socket) => {
    state.connections++;
    sockets.add(socket);
    socket.on('error', () => {});
    socket.once('close', () => sockets.delete(socket));
    const connection = state.connections;
    let maxFrame = 16384;
    let pending = Buffer.alloc(0);
    let prefaceSeen = false;
    socket.write(frame(SETTINGS, 0, 0));

    const answer = (streamId) => {
      const record = { connection, streamId };
      const n = state.requests.push(record) - 1;
      socket.write(answerFor({ n, streamId, maxFrame, record }));
    };

    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      if (!prefaceSeen) {
        if (pending.length < PREFACE.length) return;
        prefaceSeen = true;
        pending = pending.subarray(PREFACE.length);
      }
      while (pending.length >= 9) {
        const length = pending.readUIntBE(0, 3);
        if (pending.length < 9 + length) return;
        const [type, flags] = [pending[3], pending[4]];
        const streamId = pending.readUInt32BE(5) & 0x7fffffff;
        const payload = pending.subarray(9, 9 + length);
        pending = pending.subarray(9 + length);
        if (type === SETTINGS && !(flags & ACK)) {
          for (let at = 0; at + 6 <= payload.length; at += 6) {
            if (payload.readUInt16BE(at) === SETTINGS_MAX_FRAME_SIZE)
              maxFrame = payload.readUInt32BE(at + 2);
          }
          socket.write(frame(SETTINGS, ACK, 0));
        } else if ((type === HEADERS || type === DATA) && flags & END_STREAM) {
          answer(streamId);
        } else if (type === RST_STREAM) {
          state.resets.push({ connection, streamId, code: payload.readUInt32BE(0) });
        }
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests: state.requests,
    resets: state.resets,
    get connections() {
      return state.connections;
    },
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// `repeatsFor(n)`: how many references the n-th request's answer carries.
function startHeaderFloodServer(repeatsFor) {
  return startFrameServer(({ n, streamId, maxFrame, record }) => {
    record.repeats = repeatsFor(n);
    const block = floodBlock(record.repeats);
    const frames = [];
    for (let at = 0; at < block.length; at += maxFrame) {
      const last = at + maxFrame >= block.length;
      const type = at === 0 ? HEADERS : CONTINUATION;
      frames.push(frame(type, last ? END_HEADERS : 0, streamId, block.subarray(at, at + maxFrame)));
    }
    frames.push(frame(DATA, END_STREAM, streamId, BODY));
    return Buffer.concat(frames);
  });
}

// The decoded size of an answer's header list, as HTTP/2 counts it.
const floodListSize = (repeats) => STATUS_200_SIZE + (repeats + 1) * FIELD_SIZE;

module.exports = { startHeaderFloodServer, startFrameServer, frame, floodListSize };
