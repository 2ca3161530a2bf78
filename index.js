// Loads the native module and re-exports its one class.
'use strict';
const path = require('node:path');

const file = path.join(__dirname, 'build', 'zorvane.node');
let native;
try {
  native = require(file);
} catch (err) {
  err.message = `Cannot load ${file}: build the add-on first (npm run setup).\n${err.message}`;
  throw err;
}

module.exports = { ZorvaneClient: native.ZorvaneClient };
