// An HttpClient that answers from a script, one step per attempt, and records when each
// attempt started. The last step repeats.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "zorvane/http_client.hpp"

namespace zorvane::testing {

struct Step {
  std::chrono::milliseconds delay{0};
  std::uint16_t status = 200;  // used when `failure` is unset
  std::string body = "ok";
  std::optional<TransportFailure> failure;
  std::vector<HttpHeader> headers;
};

inline Step answer(std::uint16_t status, std::string body = "",
                   std::chrono::milliseconds delay = {}) {
  return Step{delay, status, std::move(body), std::nullopt, {}};
}
inline Step answer_with(std::uint16_t status, std::vector<HttpHeader> headers) {
  return Step{{}, status, "", std::nullopt, std::move(headers)};
}
inline Step fail(TransportFailure failure, std::chrono::milliseconds delay = {}) {
  return Step{delay, 0, "", std::move(failure), {}};
}
inline TransportFailure timeout_failure() { return {"operation timed out", {}, true, false}; }
inline TransportFailure connect_failure() {
  return {"error sending request", {"tcp connect error: Connection refused"}, false, true};
}
inline TransportFailure network_failure() { return {"connection reset", {}, false, false}; }
inline TransportFailure wrong_protocol_failure() {
  return {"The server at http://127.0.0.1:1 answered in HTTP/1.1", {}, false, false, true};
}

class ScriptedClient : public HttpClient {
 public:
  explicit ScriptedClient(std::vector<Step> steps) : steps_{std::move(steps)} {}

  // Unused by the sender: the script answers on whichever shard awaits it.
  Executor executor() const override { return runtime().executor(0); }

  asio::awaitable<Result<HttpResponse, TransportFailure>> send(PreparedRequest request) override {
    Step step;
    {
      std::lock_guard lock{mutex_};
      starts_.push_back(std::chrono::steady_clock::now());
      step = steps_[std::min(next_++, steps_.size() - 1)];
    }
    // Counted however the abort arrives: during the wait, or before it began (then the wait
    // throws and this guard sees the frame unwind).
    struct CountIfAborted {
      std::atomic<int>& aborted;
      bool done = false;
      ~CountIfAborted() {
        if (!done) ++aborted;
      }
    } guard{aborted_};
    if (step.delay.count() > 0 && !co_await sleep_for(step.delay))
      co_return TransportFailure{"aborted", {}, false, false};
    guard.done = true;
    ++completed_;
    if (step.failure) co_return *step.failure;
    HttpResponse response;
    response.status = step.status;
    response.body = step.body;
    response.headers = step.headers;
    co_return response;
  }

  std::size_t attempts() const {
    std::lock_guard lock{mutex_};
    return starts_.size();
  }
  std::vector<std::chrono::steady_clock::time_point> starts() const {
    std::lock_guard lock{mutex_};
    return starts_;
  }
  int aborted() const { return aborted_.load(); }
  // Aborted attempts unwind on their own thread: give them a moment.
  int aborted_after_settling(int expected) const {
    for (int i = 0; i < 200 && aborted_.load() < expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    return aborted_.load();
  }
  int completed() const { return completed_.load(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<std::chrono::steady_clock::time_point> starts_;
  std::atomic<int> aborted_{0};
  std::atomic<int> completed_{0};
};

// Runs `body` on the runtime and waits for it on the test thread.
template <class T>
Result<T> block_on(asio::awaitable<Result<T>> body) {
  auto done = std::make_shared<std::promise<TaskOutcome<T>>>();
  auto future = done->get_future();
  auto waiter =
      [](JoinHandle<T> handle,
         std::shared_ptr<std::promise<TaskOutcome<T>>> p) -> asio::awaitable<Result<Unit>> {
    p->set_value(co_await handle.join());
    co_return Unit{};
  };
  JoinHandle<T> handle = runtime().spawn(std::move(body));
  runtime().spawn(waiter(std::move(handle), done));
  TaskOutcome<T> outcome = future.get();
  if (outcome.state() != TaskOutcome<T>::State::Finished)
    return ClientError::network("task did not finish: " + outcome.panic_description());
  return std::move(outcome).result();
}

}  // namespace zorvane::testing
