// Sequential rerank or embed calls through the core alone, as the JS bench makes them: where a
// call's time goes without the JS thread.
// usage: bench_calls BASE_URL TEXTS_FILE [CALLS] [BATCHES] [rerank|embed]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "zorvane/client.hpp"

using namespace zorvane;
using Clock = std::chrono::steady_clock;

namespace {

// The part of a call's result that main prints, the same for both endpoints, so that one promise
// type serves rerank and embed.
struct Figures {
  std::size_t items = 0;
  double total_s = 0;
  std::vector<double> request_times_s;
};

// Works with any op taking the core and args whose result has data, total_time and
// individual_request_times. Failure travels through the promise too, and the coroutine itself
// returns Unit either way: main waits on done, so both paths have to set it.
template <class Args, class Op>
asio::awaitable<Result<Unit>> one_call(std::shared_ptr<const ZorvaneClientCore> core, Args args,
                                       Op op, std::promise<Result<Figures>>* done) {
  auto result = co_await op(core, std::move(args));
  if (!result) {
    done->set_value(std::move(result).error());
    co_return Unit{};
  }
  done->set_value(Figures{result->data.size(), result->total_time,
                          std::move(result->individual_request_times)});
  co_return Unit{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<std::string> base;
  {
    std::ifstream in{argv[2]};
    for (std::string line; std::getline(in, line);) base.push_back(line);
  }
  std::size_t calls = argc > 3 ? std::stoul(argv[3]) : 20,
              batches = argc > 4 ? std::stoul(argv[4]) : 256;
  // Anything but the exact word embed, or no fifth argument, means rerank.
  const bool embed = argc > 5 && std::string{argv[5]} == "embed";
  auto core = ZorvaneClientCore::make(argv[1], "bench-key", 2);
  if (!core) return 1;
  std::vector<std::string> texts;
  // Repeats the file's lines in order: 3 lines and 256 batches give 768 texts. With an empty file
  // the bound is zero, so the modulo is never reached.
  for (std::size_t i = 0; i < batches * base.size(); ++i) texts.push_back(base[i % base.size()]);
  for (std::size_t c = 0; c < calls; ++c) {
    // The coroutine holds only a pointer to this promise, so this pass must wait for the result
    // before it ends.
    std::promise<Result<Figures>> done;
    // Started before the texts are copied into args, so the wall time includes that copy, the
    // spawn and the waking of this thread.
    auto start = Clock::now();
    if (embed) {
      EmbedArgs args;
      args.model = "m";
      args.input = texts;
      runtime().spawn(
          one_call(*core, std::move(args), &ZorvaneClientCore::process_embeddings_requests, &done));
    } else {
      RerankArgs args;
      args.query = "what does the quarterly maintenance report say about the cooling pumps?";
      args.texts = texts;
      runtime().spawn(
          one_call(*core, std::move(args), &ZorvaneClientCore::process_rerank_requests, &done));
    }
    auto result = done.get_future().get();
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().message().c_str());
      return 1;
    }
    double sum = 0, longest = 0;
    for (double s : result->request_times_s) {
      // The core's times are in seconds, the printed ones in milliseconds.
      const double ms = s * 1000;
      sum += ms;
      longest = std::max(longest, ms);
    }
    std::printf("call %.2f ms, core %.2f ms, mean request %.3f ms, longest %.3f ms, %zu items\n",
                wall, result->total_s * 1000, sum / result->request_times_s.size(), longest,
                result->items);
  }
  return 0;
}
