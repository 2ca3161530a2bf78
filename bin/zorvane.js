#!/usr/bin/env node
// The `zorvane` command; see `zorvane --help` and lib/cli/main.js.
'use strict';
// The core's retry lines would otherwise land in the middle of JSONL written to stdout.
process.env.ZORVANE_DIAGNOSTICS = 'stderr';
// A reader of our JSONL that went away (`| head`) ends the job, and nobody is left to tell; any
// other failure to write (a full disk, an I/O error) ends it too, saying so.
process.stdout.on('error', (err) => {
  if (err.code !== 'EPIPE') {
    process.stderr.write(`zorvane: cannot write to standard output: ${err.message}\n`);
  }
  process.exit(1);
});
require('../lib/cli/main')
  .main(process.argv.slice(2))
  .then((code) => {
    process.exitCode = code;
  });
