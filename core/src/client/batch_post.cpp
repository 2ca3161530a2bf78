// batchPost: one request per JSON payload to a caller-given path, answers and headers back in
// payload order. The batched engine's fan-out, permits, fail-fast and retry rules; never hedged.
#include <cctype>

#include "fan_out.hpp"
#include "worker.hpp"

namespace zorvane {

namespace {

using detail::CallShared;
using detail::Clock;
using detail::FanOut;

// One payload's result on its way from worker to collector. `position` is the payload's index in
// the arguments; it travels with the answer because workers may finish in any order.
struct PostOutput {
  std::size_t position;
  JsonValue answer;
  HeaderMap headers;
  std::chrono::nanoseconds duration;
};

// Only the slashes at the joint are normalised: "base//" and "/path" give "base/path", while a
// trailing slash of `path` stays. An empty `path` still leaves "base/".
std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url;
  url.reserve(base.size() + 1 + path.size());
  url.append(base).append("/").append(path);
  return url;
}

// Names are lowercased before insertion, so "X-Id: a" followed by "x-id: b" leaves one entry,
// "x-id" with "b". A repeated header therefore keeps a single value.
HeaderMap capture_headers(const std::vector<HttpHeader>& headers) {
  HeaderMap map;
  for (const HttpHeader& header : headers) {
    std::string name = header.name;
    // The cast to unsigned char matters: `tolower` is undefined for negative values, which a plain
    // char above 127 can be.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    map.insert_or_assign(std::move(name), utf8_lossy(header.value));  // the last value wins
  }
  return map;
}

// `config` is held by reference across the suspension, so the caller must keep it alive until this
// coroutine ends.
asio::awaitable<Result<std::pair<JsonValue, HeaderMap>>> send_http_request_with_headers(
    std::shared_ptr<HttpClient> client, std::string url, JsonValue payload, std::string api_key,
    std::chrono::nanoseconds timeout, const SendRequestConfig& config) {
  Result<HttpResponse> response = co_await detail::post_json(
      std::move(client), std::move(url), std::move(payload), std::move(api_key), timeout, config);
  if (!response) co_return std::move(response).error();
  HeaderMap headers = capture_headers(response->headers);
  Result<JsonValue> answer = detail::decode_answer<JsonValue>(*response);
  // An answer that cannot be decoded fails the payload like a failed send, and the captured
  // headers are dropped with it.
  if (!answer) co_return std::move(answer).error();
  co_return std::pair{std::move(answer).value(), std::move(headers)};
}

// Payloads still waiting for a permit end without sending.
template <class T>
asio::awaitable<Result<T>> raising_on_failure(asio::awaitable<Result<T>> exchange,
                                              CancelToken cancel_token) {
  // The flag goes up before the result is passed on, so it is already set when
  // `exchange_on_client`, which was given the permit, sees the failure.
  Result<T> result = co_await std::move(exchange);
  if (!result) raise(cancel_token);
  co_return result;
}

asio::awaitable<Result<PostOutput>> batch_post_worker(std::shared_ptr<CallShared> call,
                                                      std::shared_ptr<const std::string> url,
                                                      std::string api_key, JsonValue payload,
                                                      PermitTicket ticket, std::size_t position) {
  Result<Permit> permit = co_await acquire_permit_or_cancel(std::move(ticket), call->cancel_token);
  if (!permit) co_return std::move(permit).error();
  using Posted = detail::Timed<std::pair<JsonValue, HeaderMap>>;
  // Both are copied out before `call` is moved below: the order in which the arguments are
  // evaluated is unspecified, so the lambda's captures must not read through `call`.
  const std::chrono::nanoseconds timeout = call->timeout;
  CancelToken cancel_token = call->cancel_token;
  Result<Posted> answer = co_await detail::exchange_on_client<Posted>(
      std::move(call), std::move(permit).value(),
      [url = std::string{*url}, payload = std::move(payload), key = std::move(api_key), timeout,
       cancel_token = std::move(cancel_token)](std::shared_ptr<HttpClient> client,
                                               const SendRequestConfig& config) mutable {
        // The captures are moved out here, so the callable can serve one exchange only. The timer
        // sits inside the permit wait, so the duration leaves out time spent queueing.
        return raising_on_failure(detail::timed(send_http_request_with_headers(
                                      std::move(client), std::move(url), std::move(payload),
                                      std::move(key), timeout, config)),
                                  std::move(cancel_token));
      });
  if (!answer) co_return std::move(answer).error();
  auto& [posted, duration] = answer.value();
  co_return PostOutput{position, std::move(posted.first), std::move(posted.second), duration};
}

}  // namespace

asio::awaitable<Result<BatchPostResult>> ZorvaneClientCore::process_batch_post_requests(
    std::shared_ptr<const ZorvaneClientCore> self, BatchPostArgs args) {
  const Clock::time_point call_start = Clock::now();
  // The batch size is a constant that only feeds the shared concurrency check; each request
  // carries one payload.
  auto validated = validate_request_parameters(args.max_concurrent_requests,
                                               defaults::kBatchPostBatchSize, args.timeout_s);
  if (!validated) co_return std::move(validated).error();
  auto [max_concurrent_requests, timeout] = *validated;

  const std::size_t n = args.payloads.size();
  auto executor = co_await asio::this_coro::executor;
  // The retry budget belongs to the whole call, not to each payload: 30 payloads give ceil(1.5) =
  // 2 retries between them.
  auto call = std::make_shared<CallShared>(
      CallShared{self->http_client_wrapper(), Semaphore::create(max_concurrent_requests),
                 make_cancel_token(), make_budget(calculate_retry_timeout_budget(n)), std::nullopt,
                 timeout, executor, nullptr, self->api_key(), nullptr, CallPacing{}, std::nullopt});
  call->accept_encoding = args.accept_encoding;

  FanOut<PostOutput> fan_out{executor, call, n, max_concurrent_requests};
  std::vector<PostOutput> collected;
  collected.reserve(n);
  auto url = std::make_shared<const std::string>(join_url(*self->base_url(), args.url_path));
  for (std::size_t position = 0; position < n; ++position) {
    // Each worker gets its own key and takes its payload out of `args`, leaving an empty shell
    // behind; the URL is shared.
    co_await fan_out.add([call, url, key = self->api_key(),
                          payload = std::move(args.payloads[position]),
                          position](PermitTicket ticket) mutable {
      return batch_post_worker(std::move(call), std::move(url), std::move(key), std::move(payload),
                               std::move(ticket), position);
    });
  }
  args.payloads.clear();

  // Outputs are stored as they are handed over. If any payload fails, the call returns that error
  // and the answers already collected are discarded.
  Result<Unit> all = co_await fan_out.collect([&](PostOutput& output) -> Result<Unit> {
    collected.push_back(std::move(output));
    return Unit{};
  });
  if (!all) co_return std::move(all).error();
  // Positions are distinct, so an unstable sort is enough to make entry i answer payload i.
  std::sort(collected.begin(), collected.end(),
            [](const PostOutput& a, const PostOutput& b) { return a.position < b.position; });

  BatchPostResult result;
  result.entries.reserve(n);
  for (PostOutput& entry : collected)
    result.entries.push_back({std::move(entry.answer), std::move(entry.headers), entry.duration});
  // Wall time since entry, validation and queueing included. Requests overlap, so the entries'
  // durations can add up to more than this.
  result.total = Clock::now() - call_start;
  co_return result;
}

}  // namespace zorvane
