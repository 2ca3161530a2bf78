// Decoding 128 x 1024 embeddings answers: one at a time on one thread, against 8 in flight on
// the runtime's shards, the way the workers of a call decode them (places in the permit queue
// taken in order at fan-out). Prints both and the ratio.
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <string>

#include "zorvane/http.hpp"
#include "zorvane/runtime.hpp"

using namespace zorvane;
using Clock = std::chrono::steady_clock;

namespace {

std::string answer_body(std::size_t items, std::size_t dims) {
  std::mt19937 rng{42};
  std::uniform_real_distribution<double> value{-1.0, 1.0};
  std::string body = R"({"object":"list","data":[)";
  char buf[32];
  for (std::size_t i = 0; i < items; ++i) {
    if (i) body += ',';
    body += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)";
    for (std::size_t d = 0; d < dims; ++d) {
      // The separating comma is part of the format from the second number on, so none trails the
      // last. The values lie within -1 and 1, so a number takes at most 13 characters with its
      // comma, well within buf.
      std::snprintf(buf, sizeof buf, d ? ",%.9f" : "%.9f", value(rng));
      body += buf;
    }
    body += "]}";
  }
  body += R"(],"model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})";
  return body;
}

// The permit is a local of the coroutine, so it is held through the whole decoding and bounds how
// many run at once. A body that fails to decode counts as 0 items, not as an error.
asio::awaitable<Result<std::size_t>> decode(std::shared_ptr<const std::string> body,
                                            PermitTicket ticket) {
  auto permit = co_await ticket.wait();
  // One buffer per shard thread, which keeps its capacity from one answer to the next. Sharing it
  // is sound because nothing is awaited between the assign and the end of the read, so no other
  // coroutine can run on this thread meanwhile.
  thread_local std::string copy;
  copy.assign(*body);
  auto decoded = read_json<CoreOpenAIEmbeddingsResponse>(copy);
  co_return decoded ? decoded->data.size() : 0;
}

asio::awaitable<Result<double>> decode_all(std::shared_ptr<const std::string> body, std::size_t n,
                                           std::size_t in_flight) {
  auto executor = co_await asio::this_coro::executor;
  auto semaphore = Semaphore::create(in_flight);
  auto start = Clock::now();
  TaskSet<std::size_t> tasks{executor, n};
  // enqueue runs here, while the arguments are built, so places in the queue follow i whichever
  // shard starts its task first.
  for (std::size_t i = 0; i < n; ++i)
    tasks.spawn(runtime().next_executor(), decode(body, semaphore->enqueue()));
  // Waits until the set has no more outcomes. The results are dropped, as only the time is wanted.
  while (co_await tasks.next()) {
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 256;
  auto body = std::make_shared<const std::string>(answer_body(128, 1024));

  auto one_thread_start = Clock::now();
  // A fresh string is made for each answer here, where decode reuses its thread's buffer, so this
  // side also pays for the allocation.
  for (std::size_t i = 0; i < n; ++i) {
    std::string copy = *body;
    auto decoded = read_json<CoreOpenAIEmbeddingsResponse>(copy);
    if (!decoded || decoded->data.size() != 128) return 1;
  }
  double sequential = std::chrono::duration<double>(Clock::now() - one_thread_start).count();

  std::promise<double> done;
  // Takes what it needs as parameters, which are kept in the coroutine's frame; captures would
  // stay in the lambda object instead.
  auto waiter = [](std::shared_ptr<const std::string> body, std::size_t n,
                   std::promise<double>* done) -> asio::awaitable<Result<Unit>> {
    Result<double> seconds = co_await decode_all(body, n, 8);
    done->set_value(*seconds);
    co_return Unit{};
  };
  runtime().spawn(waiter(body, n, &done));
  double parallel = done.get_future().get();

  // The ratio is parallel over sequential, so less is better: 2 s on one thread and 0.5 s on the
  // shards print 0.25.
  std::printf(
      "answer %.2f MB; %zu answers: one thread %.3f s (%.2f ms each), 8 in flight on %zu shards "
      "%.3f s; ratio %.2f\n",
      body->size() / 1e6, n, sequential, sequential * 1e3 / n, runtime().shard_count(), parallel,
      parallel / sequential);
  return 0;
}
