/*
 * Renders client errors as prefixed text, and folds a transport failure with its causes into one
 * timeout, connection or network error.
 */
#include "zorvane/errors.hpp"

namespace zorvane {

std::string ClientError::display() const {
  std::string prefix;
  switch (kind_) {
    case ErrorKind::Timeout: prefix = "Timeout error: "; break;
    case ErrorKind::Network: prefix = "Network error: "; break;
    case ErrorKind::Connection: prefix = "Connection error: "; break;
    // The status goes into the prefix, so 503 gives "HTTP 503 error: " before the message.
    case ErrorKind::Http: prefix = "HTTP " + std::to_string(status_) + " error: "; break;
    case ErrorKind::InvalidParameter: prefix = "Invalid parameter: "; break;
    case ErrorKind::Serialization: prefix = "Serialization error: "; break;
    case ErrorKind::Cancellation: prefix = "Operation cancelled: "; break;
  }
  return prefix + message_;
}

ClientError from_transport_failure(TransportFailure failure) {
  std::string message = std::move(failure.description);
  for (const std::string& cause : failure.causes) {
    message += "\n  caused by: ";
    message += cause;
  }
  // Order matters: a failure with both flags set becomes a timeout, and network is left for
  // neither.
  if (failure.timeout) return ClientError::timeout(std::move(message));
  if (failure.connect) return ClientError::connection(std::move(message));
  return ClientError::network(std::move(message));
}

}  // namespace zorvane
