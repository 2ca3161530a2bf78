// The hop to the client's executor and back. The caller's cancellation slot is touched only on
// the caller's executor (install at initiation, clear before resuming); the outcome crosses
// threads by post, which orders it.
#include "exchange.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "tls.hpp"

namespace zorvane::detail {

namespace {

inline constexpr std::size_t kBodyPadding = 64;

std::uint64_t next_exchange_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

template <class Handler>
class HandlerSink final : public ExchangeSink {
 public:
  HandlerSink(Handler handler, asio::cancellation_slot slot)
      : work_{asio::make_work_guard(handler)}, handler_{std::move(handler)}, slot_{slot} {}

  void complete(Outcome outcome) override {
    if (!handler_) return;
    post_completion(work_.get_executor(), std::move(*handler_), slot_, std::move(outcome));
    handler_.reset();
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
};

// Lives in the caller's cancellation slot; runs on the caller's executor.
class AbandonOnCancel {
 public:
  AbandonOnCancel(std::weak_ptr<ExchangeHost> host, Executor host_executor, std::uint64_t id)
      : host_{std::move(host)}, host_executor_{host_executor}, id_{id} {}

  void operator()(asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
    asio::post(host_executor_, [host = host_, id = id_] {
      if (auto alive = host.lock()) alive->abandon(id);
    });
  }

 private:
  std::weak_ptr<ExchangeHost> host_;
  Executor host_executor_;
  std::uint64_t id_;
};

struct InitiateExchange {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<ExchangeHost> host, Executor host_executor,
                  ExchangeRequest exchange) const {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.template emplace<AbandonOnCancel>(host, host_executor, exchange.id);
    auto sink = std::make_shared<HandlerSink<Handler>>(std::move(handler), slot);
    asio::post(host_executor, [host = std::move(host), sink = std::move(sink),
                               exchange = std::move(exchange)]() mutable {
      host->start(std::move(exchange), std::move(sink));
    });
  }
};

std::string url_text(std::string_view url) { return "(" + printable(url) + ")"; }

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
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), is_token_char))
      return "invalid header name " + printable(header.name);
    const bool bad_value = std::any_of(header.value.begin(), header.value.end(), [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    if (bad_value) return "invalid value for header " + header.name;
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
    if (timeout < Clock::time_point::max() - now) exchange.deadline = now + timeout;
  }
  exchange.url = std::move(*url);
  exchange.request = std::move(request);
  InitiateExchange initiation;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      initiation, asio::use_awaitable, std::move(host), host_executor, std::move(exchange));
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

void reserve_body_padding(std::string& body) {
  if (body.capacity() < body.size() + kBodyPadding) body.reserve(body.size() + kBodyPadding);
}

}  // namespace zorvane::detail
