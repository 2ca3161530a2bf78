// Shared by the retry loop and the hedged send.
#pragma once

#include "zorvane/http_client.hpp"

namespace zorvane {

// A send's outcome with a transport failure turned into its ClientError.
Result<HttpResponse> convert_send_outcome(Result<HttpResponse, TransportFailure> sent);

// True when the awaiting task is being aborted: its attempt's failure is then nobody's.
asio::awaitable<bool> attempt_aborted();

}  // namespace zorvane
