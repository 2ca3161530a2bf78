// The bridge between an awaiting coroutine (any executor) and a client's executor: the request
// starts in place or crosses by post_across, the outcome comes back through detail::suspend, and
// an abort of the caller crosses as abandon(id). Also the wording of every transport failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/error_code.hpp>

#include "url.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane::detail {

using Outcome = Result<HttpResponse, TransportFailure>;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

struct ExchangeRequest {
  std::uint64_t id = 0;  // unique in the process; abort and timers find the exchange by it
  PreparedRequest request;
  Url url;
  Clock::time_point deadline = Clock::time_point::max();  // connecting included
};

// Hands one outcome to the awaiting coroutine: complete() at most once, on the client's executor.
using ExchangeSink = Completion<Outcome>;

// What a client does on its own executor: start() runs in place when the caller is there already,
// else it arrives by post_across, as abandon() always does.
class ExchangeHost {
 public:
  virtual ~ExchangeHost() = default;
  virtual void start(ExchangeRequest request, std::shared_ptr<ExchangeSink> sink) = 0;
  // The exchange may have finished meanwhile: then nothing happens.
  virtual void abandon(std::uint64_t id) = 0;
};

// Runs one exchange on `host_executor` (in place when the caller runs there) and resumes on the
// caller's executor. A terminal cancellation of the awaiting coroutine becomes host->abandon(id)
// on the host's executor.
asio::awaitable<Outcome> exchange_on(std::shared_ptr<ExchangeHost> host, Executor host_executor,
                                     PreparedRequest request);

// "error sending request for url (...)" with `causes`, nearest first.
TransportFailure send_failure(std::string_view url, std::vector<std::string> causes);
// The connection could not be made: "client error (Connect)" leads the causes.
TransportFailure connect_failure(std::string_view url, std::vector<std::string> causes);
// No socket or timer could be made on the client's executor. A shard makes its reactor (an
// eventfd, an epoll instance) with its first socket or timer, and out of descriptors that fails
// as socket() does: a connect failure, worded as one.
TransportFailure setup_failure(std::string_view url, const boost::system::error_code& ec);
// The per-request timeout ran out; `while_connecting` adds the connect flag (timeout still wins).
TransportFailure timeout_failure(std::string_view url, bool while_connecting);
// The awaiting task went away; nobody reads this, but the coroutine must resume with something.
TransportFailure aborted_failure(std::string_view url);

// The server speaks another HTTP than this client: "The server at <origin> <what>: pass
// <options>", e.g. what = "answered in HTTP/1.1, not HTTP/2", options = "{ http: '1.1' } or
// { http: 'auto' }". Not retried: the next attempt would be answered the same way.
TransportFailure wrong_protocol_failure(const Origin& origin, std::string_view what,
                                        std::string_view options);

// At least 64 spare bytes after the body: the JSON reader reads past the end in blocks.
void reserve_body_padding(std::string& body);

}  // namespace zorvane::detail
