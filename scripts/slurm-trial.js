// Helpers of scripts/slurm-trial.sh, one per subcommand:
//   corpus FILE N                 N lines of made-up text, the same every time
//   rows FILE                     rows wholly written to a .npy or .jsonl so far (0: no file)
//   join-npy REFERENCE OUT PART…  the parts' rows, in order, into OUT and the reference's into
//                                 OUT.reference, after checking that dtype, row length and row
//                                 counts fit; prints the counts
'use strict';
const fs = require('node:fs');

// Some of them outside ASCII, so that lines are cut and counted by bytes, not characters.
const WORDS = 'river stone ledger quiet orbit café naïve 東京 meadow signal copper'.split(' ');

function corpus(file, n) {
  const out = fs.openSync(file, 'w');
  let text = '';
  for (let i = 0; i < n; i++) {
    let line = `line ${i}:`;
    for (let w = 0; w < 3 + (i % 9); w++) line += ` ${WORDS[(i * 7 + w * 13) % WORDS.length]}`;
    text += `${line}\n`;
    if (text.length > 1 << 20) {
      fs.writeSync(out, text);
      text = '';
    }
  }
  fs.writeSync(out, text);
  fs.closeSync(out);
}

function rows(file) {
  if (!fs.existsSync(file)) return 0;
  const bytes = fs.readFileSync(file);
  if (file.endsWith('.jsonl')) {
    let n = 0;
    for (let at = bytes.indexOf(10); at !== -1; at = bytes.indexOf(10, at + 1)) n++;
    return n;
  }
  // The header's row count is rewritten after each chunk of whole rows.
  const m = /'shape': \((\d+) *, (\d+)\)/.exec(bytes.toString('latin1', 0, 256));
  return m ? Number(m[1]) : 0;
}

// A version 1 .npy of float32 rows: its dtype, row count, row length and data.
function readNpy(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('latin1', 0, 8) !== '\x93NUMPY\x01\x00') throw new Error(`${file}: not .npy`);
  const length = 10 + bytes.readUInt16LE(8);
  const dict = bytes.toString('latin1', 10, length);
  const m =
    /^\{'descr': '(<f4)', 'fortran_order': False, 'shape': \((\d+) *, (\d+)\), \} *\n$/.exec(dict);
  if (!m) throw new Error(`${file}: a header of another kind: ${JSON.stringify(dict)}`);
  const [count, dims] = [Number(m[2]), Number(m[3])];
  const data = bytes.subarray(length);
  if (data.length !== count * dims * 4) {
    throw new Error(`${file}: ${data.length} bytes of data for ${count} rows of ${dims}`);
  }
  return { descr: m[1], rows: count, dims, data };
}

function joinNpy(reference, out, files) {
  const ref = readNpy(reference);
  const parts = files.map(readNpy);
  for (const [i, part] of parts.entries()) {
    if (part.descr !== ref.descr || part.dims !== ref.dims) {
      throw new Error(
        `part ${i}: rows of ${part.dims} ${part.descr}, not ${ref.dims} ` + `${ref.descr}`,
      );
    }
  }
  const total = parts.reduce((n, part) => n + part.rows, 0);
  if (total !== ref.rows) {
    throw new Error(`the parts hold ${total} rows, the reference ${ref.rows}`);
  }
  fs.writeFileSync(out, Buffer.concat(parts.map((part) => part.data)));
  fs.writeFileSync(`${out}.reference`, ref.data);
  const counts = parts.map((part) => part.rows).join(' + ');
  return `${counts} = ${total} rows of ${ref.dims} ${ref.descr}`;
}

const [command, ...args] = process.argv.slice(2);
try {
  if (command === 'corpus') corpus(args[0], Number(args[1]));
  else if (command === 'rows') console.log(rows(args[0]));
  else if (command === 'join-npy') console.log(joinNpy(args[0], args[1], args.slice(2)));
  else throw new Error(`unknown subcommand ${command}`);
} catch (err) {
  console.error(`slurm-trial.js ${command}: ${err.message}`);
  process.exitCode = 1;
}
