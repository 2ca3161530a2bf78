// Shared by the retry loop and the hedged send.
#pragma once

#include "zorvane/http_client.hpp"

namespace zorvane {

// A send's outcome with a transport failure turned into its ClientError.
Result<HttpResponse> convert_send_outcome(Result<HttpResponse, TransportFailure> sent);

}  // namespace zorvane
