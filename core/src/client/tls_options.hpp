// The constructor's TLS options as the HTTP clients take them: checked once per construction,
// with NODE_EXTRA_CA_CERTS read once per process.
#pragma once

#include "zorvane/client.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane::detail {

// InvalidParameter naming the option and why (`ca` holds no PEM certificate, `cert` and `key`
// do not match, ...); no message quotes what an option holds.
Result<Unit> check_tls_options(const CoreOptions& options);

// Copies the TLS options into `settings`, adding the certificates of NODE_EXTRA_CA_CERTS to the
// trusted ones. The first call reads that file, and warns once on stderr when it cannot be used.
void apply_tls_options(const CoreOptions& options, HttpClientOptions& settings);

}  // namespace zorvane::detail
