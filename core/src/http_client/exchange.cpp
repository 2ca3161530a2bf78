// The hop to the client's executor and back, through the runtime's one bridge (detail::suspend):
// the caller's cancellation slot is touched only on the caller's executor, and the outcome
// crosses threads by post_across, which orders it.
#include "exchange.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "tls.hpp"

namespace zorvane::detail {

namespace {

// Checks a prepared request, turns it into an ExchangeRequest and awaits the single Outcome its
// host reports. exchange_on turns away an unusable URL or header before the host hears of the
// request; otherwise it fixes the id, deadline and connect address, and StartExchange hands the
// result over and returns the handler that runs on an abort. The failure builders stack:
// setup_failure goes through connect_failure, which goes through send_failure, so the wording is
// made in one place and each layer adds only its cause or flag.
inline constexpr std::size_t kBodyPadding = 64;

std::uint64_t next_exchange_id() noexcept {
  // Relaxed order is enough, as no other data is published through the counter. Ids must keep
  // growing, not just differ: H1Client compares them with dropped_through_ to decide whether a
  // connection may be pooled.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Starts the exchange on the host's executor; an abort of the caller follows it there.
struct StartExchange {
  using Signature = void(Outcome);
  std::shared_ptr<ExchangeHost> host;
  Executor host_executor;
  ExchangeRequest exchange;

  auto operator()(std::shared_ptr<ExchangeSink> sink) {
    // Copied out now because both branches below move the exchange away, and the abort handler
    // still needs its id.
    const std::uint64_t id = exchange.id;
    // Taken before `host` is moved from, and weak so that a waiting abort handler does not keep
    // the client alive.
    std::weak_ptr<ExchangeHost> weak_host = host;
    if (runs_here(host_executor)) {
      host->start(std::move(exchange), std::move(sink));
    } else {
      post_across(host_executor, [host = std::move(host), sink = std::move(sink),
                                  exchange = std::move(exchange)]() mutable {
        host->start(std::move(exchange), std::move(sink));
      });
    }
    return [host = std::move(weak_host), where = host_executor, id] {
      post_across(where, [host, id] {
        if (auto alive = host.lock()) alive->abandon(id);
      });
    };
  }
};

std::string url_text(std::string_view url) { return "(" + printable(url_for_display(url)) + ")"; }

bool is_token_char(char c) noexcept {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(c) != std::string_view::npos;
}

// A second line of defence behind prepare_json_post: whoever built the request, a header that
// could end the header block early never reaches a connection. Values are never quoted back:
// one of them carries the API key.
std::optional<std::string> header_problem(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& header : headers) {
    // The empty test is needed on its own: all_of is true for an empty range.
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
      return "invalid header name " + printable(header.name);
    // The name can be quoted raw here, having just passed the token check.
    if (!is_valid_header_value(header.value)) return "invalid value for header " + header.name;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Outcome> exchange_on(std::shared_ptr<ExchangeHost> host, Executor host_executor,
                                     PreparedRequest request) {
  Result<Url, std::string> url = parse_url(request.url);
  if (!url) {
    co_return TransportFailure{"error building request for url " + url_text(request.url),
                               {"builder error: " + url.error()}};
  }
  if (std::optional<std::string> problem = header_problem(request.headers)) {
    co_return TransportFailure{"error building request for url " + url_text(request.url),
                               {"builder error: " + *problem}};
  }
  ExchangeRequest exchange;
  exchange.id = next_exchange_id();
  if (request.timeout.count() > 0) {
    const Clock::time_point now = Clock::now();
    const auto timeout = std::chrono::duration_cast<Clock::duration>(request.timeout);
    // Compared by subtraction because now + timeout could overflow. A timeout too large to fit,
    // like a zero or negative one, leaves the deadline at max(), for which H1Client::start arms no
    // timer.
    if (timeout < Clock::time_point::max() - now) exchange.deadline = now + timeout;
  }
  exchange.url = std::move(*url);
  exchange.url.origin.address = request.connect_address;
  // Moved last: the URL, headers, timeout and connect address are all read from `request` above.
  exchange.request = std::move(request);
  StartExchange start{std::move(host), std::move(host_executor), std::move(exchange)};
  co_return co_await suspend(asio::use_awaitable, std::move(start));
}

TransportFailure send_failure(std::string_view url, std::vector<std::string> causes) {
  return TransportFailure{"error sending request for url " + url_text(url), std::move(causes)};
}

TransportFailure connect_failure(std::string_view url, std::vector<std::string> causes) {
  causes.insert(causes.begin(), "client error (Connect)");
  TransportFailure failure = send_failure(url, std::move(causes));
  failure.connect = true;
  return failure;
}

TransportFailure setup_failure(std::string_view url, const boost::system::error_code& ec) {
  return connect_failure(url, {"tcp connect error: " + describe(ec)});
}

TransportFailure timeout_failure(std::string_view url, bool while_connecting) {
  TransportFailure failure = while_connecting
                                 ? connect_failure(url, {"operation timed out while connecting"})
                                 : send_failure(url, {"operation timed out"});
  failure.timeout = true;
  return failure;
}

TransportFailure aborted_failure(std::string_view url) {
  return send_failure(url, {"request aborted by the caller"});
}

TransportFailure wrong_protocol_failure(const Origin& origin, std::string_view what,
                                        std::string_view options) {
  TransportFailure failure;
  failure.description = "The server at " + printable(origin.display()) + " " + std::string{what} +
                        ": pass " + std::string{options};
  failure.wrong_protocol = true;
  return failure;
}

void reserve_body_padding(std::string& body) {
  // Only capacity grows, never size: 100 bytes in a capacity of 120 fall short of 164, so 164 are
  // reserved. That may move the bytes, so earlier pointers or views into the body are then
  // invalid.
  if (body.capacity() < body.size() + kBodyPadding) body.reserve(body.size() + kBodyPadding);
}

}  // namespace zorvane::detail
