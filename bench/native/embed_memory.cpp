// Peak memory of one embed call of 32,768 texts x 1024 dimensions through the core, against the
// bytes it must hold anyway: the decoded floats plus the input texts.
// usage: bench_embed_memory BASE_URL [TEXTS] [IN_FLIGHT]. Against a fixed answer of 128 items
// (the bench's nginx), TEXTS must be whole batches of 128: other answers do not fit their batch.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "zorvane/client.hpp"

using namespace zorvane;

namespace {

// Resident set now, from /proc (getrusage only keeps the peak).
std::size_t rss_bytes() {
  std::ifstream statm{"/proc/self/statm"};
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

std::size_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string base_url = argv[1];
  std::size_t count = argc > 2 ? std::stoul(argv[2]) : 32768;
  std::size_t in_flight = argc > 3 ? std::stoul(argv[3]) : 32;
  auto core = ZorvaneClientCore::make(base_url, "bench-key", 2);
  if (!core) return 1;

  auto call = [](std::shared_ptr<const ZorvaneClientCore> core, std::size_t count,
                 std::size_t in_flight,
                 std::promise<std::size_t>* done) -> asio::awaitable<Result<Unit>> {
    EmbedArgs args;
    args.model = "m";
    args.settings.max_concurrent_requests = in_flight;
    for (std::size_t i = 0; i < count; ++i)
      args.input.push_back("text " + std::to_string(i) + std::string(190, 'x'));
    auto result = co_await ZorvaneClientCore::process_embeddings_requests(core, std::move(args));
    done->set_value(result ? result->data.size() : 0);
    co_return Unit{};
  };
  {  // warm-up: connections, parsers, allocator arenas
    std::promise<std::size_t> done;
    runtime().spawn(call(*core, 1024, in_flight, &done));
    done.get_future().get();
  }
  std::size_t baseline = rss_bytes();
  std::size_t peak_before = peak_rss_bytes();
  std::promise<std::size_t> done;
  runtime().spawn(call(*core, count, in_flight, &done));
  std::size_t items = done.get_future().get();
  std::size_t peak = peak_rss_bytes();
  if (items != count) {
    std::fprintf(stderr, "got %zu items for %zu texts\n", items, count);
    return 1;
  }
  double floats = count * 1024.0 * 4, texts = count * 200.0;
  double used = static_cast<double>(peak > baseline ? peak - baseline : 0);
  std::printf(
      "%zu texts x 1024: floats %.1f MB + texts %.1f MB; peak above baseline %.1f MB "
      "(baseline %.1f MB, earlier peak %.1f MB); ratio %.2f\n",
      count, floats / 1e6, texts / 1e6, used / 1e6, baseline / 1e6, peak_before / 1e6,
      used / (floats + texts));
  return 0;
}
