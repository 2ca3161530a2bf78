// Construction of the core client: key resolution, the HTTP client pool, the slow-URL warning.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "zorvane/client.hpp"

#include "endpoints.hpp"
#include "tls_options.hpp"

namespace zorvane {

namespace {

// Relies on the lossy conversion altering malformed input: text that comes back unchanged was
// valid to begin with.
bool valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  // Unset and malformed values look the same to get_api_key, which then goes on to its next
  // source. The value is copied because later changes to the environment may invalidate the
  // pointer.
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string{value};
}

}  // namespace

Result<std::string> ZorvaneClientCore::get_api_key(std::optional<std::string> api_key) {
  // A key passed in wins outright, even an empty one, and the environment is not consulted. Its
  // bytes are checked afterwards, in make.
  if (api_key) return std::move(*api_key);
  if (auto key = env_value("KESTRIX_API_KEY")) return std::move(*key);
  if (auto key = env_value("OPENAI_API_KEY")) return std::move(*key);
  return ClientError::invalid_parameter(
      "API key not provided and no environment variable `KESTRIX_API_KEY` found");
}

HttpVersion version_for(std::uint8_t http_version, HttpMode mode) {
  if (http_version != 2 || mode == HttpMode::http1) return HttpVersion::Http1;
  return mode == HttpMode::automatic ? HttpVersion::Auto : HttpVersion::Http2;
}

Result<std::shared_ptr<HttpClient>> ZorvaneClientCore::get_http_client(
    std::uint8_t http_version, const CoreOptions& options,
    std::shared_ptr<ProtocolMemory> learned) {
  HttpClientOptions settings;
  settings.version = version_for(http_version, options.http);
  settings.user_agent = defaults::kUserAgent;
  detail::apply_tls_options(options, settings);
  settings.learned = std::move(learned);
  auto client = make_http_client(std::move(settings), runtime().next_executor());
  if (!client) {
    return ClientError::network("Failed to create HTTP client: " +
                                from_transport_failure(std::move(client).error()).message());
  }
  return std::move(client).value();
}

std::optional<std::string> slow_base_url_warning(const std::string& base_url) {
  for (const char* name : slow_hosts::kNames) {
    if (base_url.find(name) == std::string::npos) continue;
    return "Warning: Using " + url_for_display(base_url) +
           " as the base URL might be slow. Consider using " + slow_hosts::kOwnDomain +
           " instead.\n";
  }
  return std::nullopt;
}

namespace {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string{url};
}

// The base URL and then each of `endpoints` not given before it, or the refusal of one.
Result<std::vector<std::string>> endpoint_bases(const std::string& base_url,
                                                const std::vector<std::string>& endpoints) {
  std::vector<std::string> bases{without_trailing_slashes(base_url)};
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (url_has_userinfo(endpoints[i])) {
      return ClientError::invalid_parameter(
          "endpoints[" + std::to_string(i) +
          "] holds user information (user:password@ before the host), which is refused: give "
          "the credentials as the API key");
    }
    std::string base = without_trailing_slashes(endpoints[i]);
    if (std::find(bases.begin(), bases.end(), base) == bases.end())
      bases.push_back(std::move(base));
  }
  return bases;
}

}  // namespace

Result<std::shared_ptr<const ZorvaneClientCore>> ZorvaneClientCore::make(
    std::string base_url, std::optional<std::string> api_key, std::uint8_t http_version,
    CoreOptions options) {
  // Refused rather than sent: the password would travel in no header, yet show in every message
  // that names the URL. The message quotes none of it.
  if (url_has_userinfo(base_url)) {
    return ClientError::invalid_parameter(
        "base_url holds user information (user:password@ before the host), which is refused: "
        "give the credentials as the API key");
  }
  Result<std::string> key = get_api_key(std::move(api_key));
  if (!key) return std::move(key).error();
  // A key is sent as a header value: no byte of it may end or split the header.
  if (!is_valid_header_value(*key)) {
    // Never echo the key: it is a secret, and it is what is malformed.
    return ClientError::invalid_parameter(
        "API key contains control characters (such as CR or LF) that cannot be sent in an HTTP "
        "header");
  }
  if (Result<Unit> tls = detail::check_tls_options(options); !tls) return std::move(tls).error();
  Result<std::vector<std::string>> bases = endpoint_bases(base_url, options.endpoints);
  if (!bases) return std::move(bases).error();

  std::optional<HttpClientWrapper> wrapper;
  if (http_version != 2) {
    auto client = get_http_client(1, options);
    if (!client) return std::move(client).error();
    wrapper.emplace(std::move(client).value());
  } else {
    // Whatever the HTTP, the clients are spread over the shards: over HTTP/1.1 each carries its
    // connections' parsing and TLS, as an HTTP/2 client does its sessions'.
    auto entries = std::make_shared<std::vector<HttpClientWrapper::Entry>>();
    entries->reserve(defaults::kPoolSize);
    auto learned = std::make_shared<ProtocolMemory>();
    for (std::size_t i = 0; i < defaults::kPoolSize; ++i) {
      auto client = get_http_client(2, options, learned);
      if (!client) return std::move(client).error();
      entries->push_back(
          {std::make_shared<std::atomic<std::size_t>>(0), std::move(client).value()});
    }
    wrapper.emplace(HttpClientWrapper::Pool{std::move(entries)});
  }

  if (auto warning = slow_base_url_warning(base_url)) write_all(STDERR_FILENO, *warning);
  for (const std::string& endpoint : options.endpoints)
    if (auto warning = slow_base_url_warning(endpoint)) write_all(STDERR_FILENO, *warning);
  auto shared_url = std::make_shared<const std::string>(std::move(base_url));
  return std::make_shared<const ZorvaneClientCore>(
      std::move(*wrapper), std::move(key).value(), std::move(shared_url), options.accept_encoding,
      std::make_shared<detail::EndpointSet>(std::move(bases).value()));
}

void HttpClientWrapper::drop_idle() const {
  if (const auto* single = std::get_if<std::shared_ptr<HttpClient>>(&holder_))
    return (*single)->drop_idle();
  for (const Entry& entry : **std::get_if<Pool>(&holder_)) entry.client->drop_idle();
}

std::pair<std::shared_ptr<HttpClient>, ClientGuard> HttpClientWrapper::get_client() const {
  if (const auto* single = std::get_if<std::shared_ptr<HttpClient>>(&holder_))
    return {*single, ClientGuard{}};
  const std::vector<Entry>& entries = **std::get_if<Pool>(&holder_);
  const Entry* chosen = nullptr;
  std::size_t least = SIZE_MAX;
  // Fills clients in order instead of balancing them: with a limit of 8 and counts 8, 3, 0 the
  // second is taken. When all are at the limit, the least loaded wins and a tie goes to the
  // earlier one, so 9, 8, 8 gives the second. The pool must not be empty, or chosen stays null.
  for (const Entry& entry : entries) {
    std::size_t in_use = entry.in_use->load();
    if (in_use < defaults::kPreferredInUse) {
      chosen = &entry;
      break;
    }
    if (in_use < least) {
      least = in_use;
      chosen = &entry;
    }
  }
  // Read, then increment: under contention an entry may briefly carry more than eight.
  chosen->in_use->fetch_add(1);
  return {chosen->client, ClientGuard{chosen->in_use}};
}

}  // namespace zorvane
