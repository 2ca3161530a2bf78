// The public face of the clients: building one and preparing a JSON POST. Header and URL checks
// live here so that no caller can put bytes on the wire that would end a header or a request line
// early.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "auto_client.hpp"
#include "content_coding.hpp"
#include "h1_client.hpp"
#include "h2_client.hpp"
#include "tls.hpp"
#include "url.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane {

// HTAB is the one control character a header value may hold.
bool is_valid_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

Result<std::shared_ptr<HttpClient>, TransportFailure> make_http_client(HttpClientOptions options,
                                                                       Executor executor) {
  if (options.version == HttpVersion::Auto) {
    auto both = detail::make_tls_context(detail::Alpn::h2_or_http11, options);
    if (!both) return std::move(both).error();
    auto http11 = detail::make_tls_context(detail::Alpn::http11, options);
    if (!http11) return std::move(http11).error();
    return std::shared_ptr<HttpClient>{std::make_shared<detail::AutoClient>(
        std::move(options), executor, std::move(*both), std::move(*http11))};
  }
  const detail::Alpn alpn =
      options.version == HttpVersion::Http2 ? detail::Alpn::h2 : detail::Alpn::http11;
  auto tls = detail::make_tls_context(alpn, options);
  if (!tls) return std::move(tls).error();
  // The context holds the parsed key now; its text stays in no client's options.
  options.client_key_pem.clear();
  options.client_key_passphrase.reset();
  if (options.version == HttpVersion::Http2) {
    return std::shared_ptr<HttpClient>{
        std::make_shared<detail::H2Client>(std::move(options), executor, std::move(*tls))};
  }
  return std::shared_ptr<HttpClient>{
      std::make_shared<detail::H1Client>(std::move(options), executor, std::move(*tls))};
}

void accept_compressed_answers(PreparedRequest& request) {
  request.headers.push_back(HttpHeader{"accept-encoding", std::string{detail::kAcceptEncoding}});
}

Result<PreparedRequest> prepare_json_post(std::string url, std::string_view api_key,
                                          std::shared_ptr<const std::string> body,
                                          std::chrono::nanoseconds timeout) {
  // The message names the problem, never the key: error texts end up in logs.
  if (!is_valid_header_value(api_key))
    return ClientError::invalid_parameter(
        "API key contains a control character (such as CR, LF or NUL) and cannot be sent in an "
        "HTTP header");
  // A request that cannot be sent is a network failure; it fails at once, since no retry could
  // send it either.
  if (detail::has_control_or_space(url))
    return ClientError::network("URL contains a space or control character: " +
                                detail::printable(url_for_display(url)));
  PreparedRequest request;
  request.url = std::move(url);
  request.headers.push_back(HttpHeader{"authorization", "Bearer " + std::string{api_key}});
  request.headers.push_back(HttpHeader{"content-type", "application/json"});
  request.body = body ? std::move(body) : std::make_shared<const std::string>();
  request.timeout = timeout;
  return request;
}

}  // namespace zorvane
