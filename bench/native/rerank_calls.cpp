// Sequential rerank calls through the core alone, as the JS bench makes them: where a call's
// time goes without the JS thread. usage: bench_rerank_calls BASE_URL TEXTS_FILE [CALLS] [BATCHES]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "zorvane/client.hpp"

using namespace zorvane;
using Clock = std::chrono::steady_clock;

// Exits with 2 when the URL or the texts file is not given, and with 1 when the client cannot be
// built or a call fails; the first failed call ends the run.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<std::string> base;
  {
    std::ifstream in{argv[2]};
    for (std::string line; std::getline(in, line);) base.push_back(line);
  }
  std::size_t calls = argc > 3 ? std::stoul(argv[3]) : 20, batches = argc > 4 ? std::stoul(argv[4]) : 256;
  // Built once and shared by the calls, so later ones can reuse open connections. Building it
  // opens none, so the first call also pays for connecting.
  auto core = ZorvaneClientCore::make(argv[1], "bench-key", 2);
  if (!core) return 1;
  auto call = [](std::shared_ptr<const ZorvaneClientCore> core, std::vector<std::string> texts,
                 std::promise<Result<CallResult<CoreRerankResponse>>>* done) -> asio::awaitable<Result<Unit>> {
    RerankArgs args;
    args.query = "what does the quarterly maintenance report say about the cooling pumps?";
    // The parameter is already this call's own copy, so it can be moved on without touching the
    // list that main reuses.
    args.texts = std::move(texts);
    done->set_value(co_await ZorvaneClientCore::process_rerank_requests(core, std::move(args)));
    co_return Unit{};
  };
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < batches * base.size(); ++i) texts.push_back(base[i % base.size()]);
  for (std::size_t c = 0; c < calls; ++c) {
    std::promise<Result<CallResult<CoreRerankResponse>>> done;
    auto start = Clock::now();
    // Passing texts by value copies the whole list after the clock has started, so the wall time
    // includes that copy.
    runtime().spawn(call(*core, texts, &done));
    // Waits for the answer before the next round begins, so no two calls overlap.
    auto result = done.get_future().get();
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().message().c_str());
      return 1;
    }
    double sum = 0;
    for (auto d : result->timings.request_durations) sum += std::chrono::duration<double, std::milli>(d).count();
    std::printf("call %.2f ms, core %.2f ms, mean request %.3f ms\n", wall,
                std::chrono::duration<double, std::milli>(result->timings.total).count(),
                sum / result->timings.request_durations.size());
  }
  return 0;
}
