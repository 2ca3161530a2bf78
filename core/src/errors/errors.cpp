/*
 * Turns failures into client errors and keeps credentials out of their text. A transport failure
 * is flattened with its causes into one message, then given a kind by its flags. Redaction is a
 * separate step the caller asks for: it rewrites the stored message, which display() later
 * prefixes by kind without redacting anything itself.
 */
#include "zorvane/errors.hpp"

namespace zorvane {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  // The search resumes past the inserted marker, so a key that occurs inside "[redacted]" cannot
  // make this loop forever.
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kRedacted.size())) {
    text.replace(at, what.size(), kRedacted);
  }
}

// Escapes just quotes and backslashes: a"b becomes a\"b, the form the key takes when quoted inside
// JSON.
std::string json_escaped(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ends_credentials(char c) noexcept {
  // Unsigned, so that bytes from 0x80 up count as part of the credentials; as a negative char they
  // would pass the <= 0x20 test and end them early.
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\' || c == ',' || c == ';';
}

void redact_bearer_values(std::string& text) {
  constexpr std::string_view kScheme = "bearer";
  // The bound needs one byte beyond the scheme, which also keeps text[at + i] in range.
  for (std::size_t at = 0; at + kScheme.size() < text.size(); ++at) {
    std::size_t i = 0;
    while (i < kScheme.size() && lower(text[at + i]) == kScheme[i]) ++i;
    if (i < kScheme.size()) continue;
    std::size_t start = at + kScheme.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    // Without a blank after it the word is no scheme: "bearers" is left alone.
    if (start == at + kScheme.size()) continue;
    std::size_t end = start;
    while (end < text.size() && !ends_credentials(text[end])) ++end;
    // The key's own redaction, done first, is left as it is.
    if (end > start && text.compare(start, kRedacted.size(), kRedacted) != 0)
      text.replace(start, end - start, kRedacted);
    at = start;
  }
}

}  // namespace

std::string redact_secret(std::string text, std::string_view key) {
  // A shorter key is not searched for, as it could match ordinary text; the bearer pass still
  // runs.
  if (key.size() >= kShortestRedactedKey) {
    replace_all(text, key);
    if (std::string escaped = json_escaped(key); escaped != key) replace_all(text, escaped);
  }
  redact_bearer_values(text);
  return text;
}

ClientError ClientError::redacted(std::string_view key) && {
  message_ = redact_secret(std::move(message_), key);
  return std::move(*this);
}

std::string ClientError::display() const {
  std::string prefix;
  switch (kind_) {
    case ErrorKind::Timeout: prefix = "Timeout error: "; break;
    case ErrorKind::Network: prefix = "Network error: "; break;
    case ErrorKind::Connection: prefix = "Connection error: "; break;
    case ErrorKind::Http: prefix = "HTTP " + std::to_string(status_) + " error: "; break;
    case ErrorKind::InvalidParameter: prefix = "Invalid parameter: "; break;
    case ErrorKind::Serialization: prefix = "Serialization error: "; break;
    case ErrorKind::Cancellation: prefix = "Operation cancelled: "; break;
    case ErrorKind::Protocol: prefix = "Protocol error: "; break;
  }
  return prefix + message_;
}

ClientError from_transport_failure(TransportFailure failure) {
  std::string message = std::move(failure.description);
  for (const std::string& cause : failure.causes) {
    message += "\n  caused by: ";
    message += cause;
  }
  // The first flag set wins: a connect that timed out is reported as a timeout, not a connection
  // error.
  if (failure.wrong_protocol) return ClientError::protocol(std::move(message));
  if (failure.timeout) return ClientError::timeout(std::move(message));
  if (failure.connect) return ClientError::connection(std::move(message));
  return ClientError::network(std::move(message));
}

}  // namespace zorvane
