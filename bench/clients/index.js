'use strict';

// Names used on the command line (--clients) and in the results.
const CLIENTS = {
  zorvane: require('./ours'),
  'zorvane-vectors': require('./vectors'),
  'zorvane-vectors-h1': require('./vectors_h1'),
  'node-h2': require('./node_h2'),
  'node-h1': require('./node_h1'),
  fetch: require('./node_fetch'),
  'openai-node': require('./openai_node'),
};

module.exports = { CLIENTS, OURS: 'zorvane', PEERS: ['node-h2', 'node-h1', 'fetch'] };
