// An endpoint's gate: holds, outages and pace as atomics, so requests on every shard pass it
// without a lock; and the wall-clock account of a call's waits.
#include <algorithm>
#include <limits>

#include "diagnostics.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane {

namespace {

using std::chrono::nanoseconds;

// While another request probes an outage, the rest look again this often.
constexpr nanoseconds kProbePoll = std::chrono::milliseconds{10};
constexpr std::int64_t kNsPerMs = 1'000'000;

std::uint64_t pack(std::uint64_t remaining, std::int64_t reset_ns) {
  const std::uint64_t ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(reset_ns / kNsPerMs, 1));
  return (std::min<std::uint64_t>(remaining, 0xffffffffu) << 32) |
         std::min<std::uint64_t>(ms, 0xffffffffu);
}
std::uint64_t remaining_of(std::uint64_t window) { return window >> 32; }
std::int64_t reset_of(std::uint64_t window) {
  return static_cast<std::int64_t>(window & 0xffffffffu) * kNsPerMs;
}

// An answer's window: a new one once the one known has passed or the answer's reset lies well
// beyond it, less the requests in flight (sent under no window, so not yet taken off); else the
// fewest left of the two (answers arrive out of order) and the known reset.
void merge_window(std::atomic<std::uint64_t>& window, const RateWindow& seen, std::int64_t now,
                  std::size_t in_flight) {
  const std::int64_t reset = now + std::chrono::duration_cast<nanoseconds>(seen.reset).count();
  std::uint64_t old = window.load();
  for (;;) {
    std::uint64_t next = 0;
    const std::int64_t old_reset = reset_of(old);
    if (old == 0 || old_reset <= now || reset > old_reset + (reset - now) / 2)
      next = pack(seen.remaining > in_flight ? seen.remaining - in_flight : 0, reset);
    else
      next = pack(std::min(remaining_of(old), seen.remaining), old_reset);
    if (window.compare_exchange_weak(old, next)) return;
  }
}

// How long after this send the next may go for `window` to last until its reset.
std::int64_t spacing(std::uint64_t window, std::int64_t now, std::uint64_t cost) {
  const std::int64_t left = reset_of(window) - now;
  if (window == 0 || left <= 0) return 0;
  const std::uint64_t remaining = remaining_of(window);
  if (remaining <= cost) return left;
  return static_cast<std::int64_t>(static_cast<double>(left) * static_cast<double>(cost) /
                                   static_cast<double>(remaining));
}

void consume(std::atomic<std::uint64_t>& window, std::int64_t now, std::uint64_t cost) {
  std::uint64_t old = window.load();
  while (old != 0 && reset_of(old) > now) {
    const std::uint64_t remaining = remaining_of(old);
    const std::uint64_t next = pack(remaining > cost ? remaining - cost : 0, reset_of(old));
    if (window.compare_exchange_weak(old, next)) return;
  }
}

nanoseconds jitter() { return std::chrono::milliseconds{detail::random_below(100)}; }

}  // namespace

// Counted from when none was held to when none is: a request held after another and let through
// before it (the first was refused, the others came to the gate as their answers came) is inside
// the first one's stretch, where counting each wait's end past the last would lose its start.
void WaitClock::begin(std::chrono::steady_clock::time_point at) {
  const std::lock_guard lock{mutex_};
  if (holding_++ == 0) since_ = at;
}

void WaitClock::end(std::chrono::steady_clock::time_point at) {
  const std::lock_guard lock{mutex_};
  if (holding_ == 0 || --holding_ > 0 || at <= since_) return;
  total_.fetch_add(std::chrono::duration_cast<nanoseconds>(at - since_).count(),
                   std::memory_order_relaxed);
}

EndpointGate::EndpointGate() noexcept : epoch_{Clock::now()} {}

std::int64_t EndpointGate::since_epoch(Clock::time_point t) const noexcept {
  return std::chrono::duration_cast<nanoseconds>(t - epoch_).count();
}

void EndpointGate::hold_until(Clock::time_point until) noexcept {
  const std::int64_t t = since_epoch(until);
  std::int64_t old = not_before_.load();
  while (old < t && !not_before_.compare_exchange_weak(old, t)) {
  }
}

EndpointGate::Clock::time_point EndpointGate::not_before() const noexcept {
  return epoch_ + nanoseconds{not_before_.load()};
}

bool EndpointGate::begin_outage(Clock::time_point now) noexcept {
  bool expected = false;
  if (!in_outage_.compare_exchange_strong(expected, true)) return false;
  outage_began_.store(since_epoch(now));
  probe_taken_.store(true);
  return true;
}

EndpointGate::Clock::time_point EndpointGate::outage_began() const noexcept {
  const std::int64_t began = outage_began_.load();
  return began < 0 ? Clock::time_point{} : epoch_ + nanoseconds{began};
}

void EndpointGate::end_outage() noexcept {
  in_outage_.store(false);
  probe_taken_.store(false);
}

void EndpointGate::observe(const ServerWord& word, Clock::time_point now,
                           std::size_t in_flight) noexcept {
  const std::int64_t at = since_epoch(now);
  if (word.requests) merge_window(requests_window_, *word.requests, at, in_flight);
  // Their tokens are not known here: a window of tokens keeps the answer's count.
  if (word.tokens) merge_window(tokens_window_, *word.tokens, at, 0);
}

std::int64_t EndpointGate::take_turn(std::int64_t now, std::uint64_t tokens) noexcept {
  // A server that never spoke of its pace costs no shared write per request.
  if (requests_window_.load() == 0 && tokens_window_.load() == 0) return now;
  std::int64_t next = next_send_.load();
  for (;;) {
    if (next > now) return next;
    const std::uint64_t requests = requests_window_.load(), token_window = tokens_window_.load();
    const std::int64_t gap =
        std::max(spacing(requests, now, 1), spacing(token_window, now, tokens));
    if (next_send_.compare_exchange_weak(next, now + gap)) break;
  }
  consume(requests_window_, now, 1);
  consume(tokens_window_, now, tokens);
  return now;
}

asio::awaitable<EndpointGate::Pass> EndpointGate::wait_until_open(CancelToken cancel,
                                                                  std::uint64_t tokens, bool paced,
                                                                  bool probing, WaitClock* waited) {
  const Clock::time_point began = Clock::now();
  Pass pass;
  // Ends the request's stretch however the wait ends, its frame destroyed mid-sleep too.
  struct Held {
    WaitClock* clock = nullptr;
    ~Held() {
      if (clock) clock->end(Clock::now());
    }
  } held;
  for (;;) {
    if (is_raised(cancel)) break;
    const Clock::time_point now = Clock::now();
    const Clock::time_point hold = not_before();
    nanoseconds wait{0};
    if (hold > now) {
      wait = hold - now + jitter();
    } else if (in_outage_.load()) {
      bool expected = false;
      if (probing || probe_taken_.compare_exchange_strong(expected, true)) {
        pass = Pass{true, true};
        break;
      }
      wait = kProbePoll;
    } else if (paced) {
      const std::int64_t at = since_epoch(now);
      const std::int64_t turn = take_turn(at, tokens);
      if (turn <= at) {
        pass.open = true;
        break;
      }
      wait = nanoseconds{turn - at};
    } else {
      pass.open = true;
      break;
    }
    if (waited && !held.clock) {
      waited->begin(began);
      held.clock = waited;
    }
    if (!co_await sleep_for(wait)) break;
  }
  co_return pass;
}

}  // namespace zorvane
