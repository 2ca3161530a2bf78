// Input files read as lines: split on "\n" only (a trailing "\r" dropped), so the count taken
// first and the lines read after agree, whatever the texts hold. A final newline ends the last
// line; it does not start an empty one.
'use strict';
const fs = require('node:fs');

function openInput(file) {
  return file === '-' ? process.stdin : fs.createReadStream(file);
}

async function countLines(file) {
  let count = 0;
  let last = 10;
  for await (const chunk of fs.createReadStream(file)) {
    for (let at = chunk.indexOf(10); at !== -1; at = chunk.indexOf(10, at + 1)) count++;
    last = chunk[chunk.length - 1];
  }
  return last === 10 ? count : count + 1;
}

// Lines [start, end) of the input, as strings; `end` null reads to the end.
async function* readLines(file, start = 0, end = null) {
  let index = 0;
  let rest = [];
  const decode = (buffers) => {
    let line = buffers.length === 1 ? buffers[0] : Buffer.concat(buffers);
    if (line.length > 0 && line[line.length - 1] === 13) line = line.subarray(0, line.length - 1);
    return line.toString('utf8');
  };
  const input = openInput(file);
  try {
    for await (const chunk of input) {
      let from = 0;
      for (let at = chunk.indexOf(10); at !== -1; at = chunk.indexOf(10, from)) {
        if (end !== null && index >= end) return;
        if (index >= start) {
          rest.push(chunk.subarray(from, at));
          yield decode(rest);
        }
        rest = [];
        index++;
        from = at + 1;
      }
      if (from < chunk.length && index >= start) rest.push(chunk.subarray(from));
    }
    if (rest.length > 0 && index >= start && (end === null || index < end)) yield decode(rest);
  } finally {
    if (input !== process.stdin) input.destroy();
  }
}

// The `shard`-th of `shards` contiguous ranges of `total` lines; sizes differ by one at most.
function shardRange(total, shard, shards) {
  return {
    start: Math.floor((shard * total) / shards),
    end: Math.floor(((shard + 1) * total) / shards),
  };
}

module.exports = { countLines, readLines, shardRange };
