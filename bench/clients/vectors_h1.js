// The add-on's embedVectors with `http: '1.1'`, against the HTTP/1.1 listener: the requests of
// `zorvane-vectors`, over kept-alive HTTP/1.1 connections instead of HTTP/2 streams.
'use strict';

const vectors = require('./vectors');

module.exports = {
  create: (options) => vectors.create({ ...options, http: '1.1' }),
  label: 'zorvane embedVectors (HTTP/1.1)',
  protocol: 'h1',
  kinds: ['embed'],
};
