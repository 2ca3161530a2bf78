// A call's pacing from what its own requests measure: the limiter that sets how many are in
// flight (`max_concurrent_requests: 'auto'`) and the recent latencies a hedge's delay comes from
// (`hedge_delay: 'auto'`). One of each per call, shared by its workers on every shard; each
// takes a short lock of its own per attempt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zorvane {

// How one attempt ended, for the limiter: answered (any status but these), a sign of overload
// (429, 503 or the request's timeout), or something that says nothing of the server's load.
enum class AttemptEnd : std::uint8_t { Answered, Overloaded, Other };

// A call's in-flight limit over its life: where it ended, the extremes it took, and how many
// times an overload cut it.
struct ConcurrencyHistory {
  std::size_t final = 0;
  std::size_t min = 0;
  std::size_t max = 0;
  std::size_t backoffs = 0;
};

// What a client's limiters learnt of its server, so that its next 'auto' call starts where the
// last one ended rather than at kInitialLimit: the limit and the no-queue floor, kept while they
// are recent. Thread-safe.
class PacingMemory {
 public:
  struct Learnt {
    double limit = 0;
    std::optional<double> floor;  // ns per text
    std::chrono::steady_clock::time_point at;
    bool slow_start = false;  // no window had yet gone past the target
    double accepted = 0;      // the target over the floor (at least 1 + kQueueAllowance)
  };
  // Older than this, what was learnt is forgotten: the floor's own windows say no more.
  static constexpr std::chrono::seconds kKept{60};

  void remember(Learnt learnt);
  std::optional<Learnt> recall(std::chrono::steady_clock::time_point now) const;

 private:
  mutable std::mutex mutex_;
  std::optional<Learnt> learnt_;
};

// A limiter that aims the median latency of each window (one limit's answers, at least
// kMinWindowSamples or kMostWindowRounds rounds) at a target a fixed share above the lowest
// latency seen lately (the no-queue floor), per text so that short batches do not read as slow
// ones:
//   new limit = limit * clamp(target / median, 0.5, 1 + kQueueAllowance),
//   target = (1 + kQueueAllowance) * floor
// Below a server's K slots latency stays at the floor and the limit grows by that share a
// window. Past them, a FIFO queue makes latency floor * in-flight / K, so one window takes the
// limit to (1 + kQueueAllowance) * K, whatever it was: enough requests waiting to keep every
// slot busy through the client's own turnaround, and a median within that share of the floor.
// The allowance is a share of the floor rather than an absolute count (the square root of the
// limit, say), which would be a queue of half the slots at K = 4 and too little at K = 256.
// Under the target it rises by at least kProbe a window, a probe. A latency that rises with
// the limit more slowly than the limit does is not a queue for fixed slots but a busy CPU on
// either side (or the network) while slots are idle: a raise answered with at least kPaidOff of
// it more requests taken at once (limit x floor / median) makes its median the target (up to
// kMostAccepted x the floor), and a raise that was not takes a step of that back; an overload
// resets it. A cold limiter starts slowly but doubles each window while the median is within
// the target (from 4 to 256 in six windows); the first window above it, or an overload, ends
// that for the client. A 429, a 503 or a timeout halves the limit at once, once per round: an
// overload signal from a request sent before the last cut is the same overload. Only the
// answers to requests sent since the last change make a window, so a window measures its own
// limit; a call that starts from a learnt limit sends that many at once, and its first window,
// such a burst, may cut the limit but not raise it; when its floor is far off the learnt one,
// the server is another, and the call takes its own floor and starts slowly.
// Chosen over AIMD, which has to overshoot into the server's queue (or its 429s) on every cycle
// to find the knee, over a queue estimate with a step of one per round (far too slow from 4 to
// 256), and over a periodic min-RTT probe, which drains the pipeline to measure: the windowed
// floor here comes from ordinary requests.
// Thread-safe. `clock` times the attempts (tests fake it); `on_change` is called with each new
// limit under the limiter's lock, so changes arrive in order: it must not block or call back.
class ConcurrencyLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using OnChange = std::function<void(std::size_t limit)>;

  static constexpr std::size_t kInitialLimit = 4;
  // The queue aimed at, as a share of the floor: it keeps K slots busy while the client turns
  // an answer into its next request, and keeps the median within 1.5x the unloaded time with
  // room for the floor's own overhead over the server's service time.
  static constexpr double kQueueAllowance = 0.3;
  static constexpr double kProbe = 0.1;
  static constexpr double kPaidOff = 0.5;
  // However well raises pay, the median is held within this of the floor.
  static constexpr double kMostAccepted = 2.0;
  // The floor is the lowest of the current and the previous window of this long: a server that
  // got slower for good is believed within two windows.
  static constexpr std::chrono::seconds kFloorWindow{30};
  // A window is this many answers, or kMostWindowRounds rounds of the limit if fewer, at least:
  // the median of five answers is too noisy, and a limit of 5 at K = 4 wandered to 8 (a median
  // of 2x the floor) for whole calls; the rounds keep a limit of 1 or 2 from waiting 16 rounds.
  static constexpr std::size_t kMinWindowSamples = 16;
  static constexpr std::size_t kMostWindowRounds = 4;

  // `max` at least 1; the limit starts at min(kInitialLimit, max) in slow start, or, with a
  // `memory` that recalls a recent limit, at that limit (within `max`), that floor and that
  // phase; the limiter leaves what it learnt in `memory` when it ends.
  explicit ConcurrencyLimiter(std::size_t max, Clock clock = &std::chrono::steady_clock::now,
                              OnChange on_change = nullptr,
                              std::shared_ptr<PacingMemory> memory = nullptr);
  ~ConcurrencyLimiter();
  ConcurrencyLimiter(const ConcurrencyLimiter&) = delete;
  ConcurrencyLimiter& operator=(const ConcurrencyLimiter&) = delete;

  // Before the limiter is shared: what follows its limit (the call's semaphore).
  void on_change(OnChange on_change) { on_change_ = std::move(on_change); }

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // One attempt of a request of `texts` texts (0 counts as 1), begun at `started` (from now()).
  void record(std::chrono::steady_clock::time_point started, std::size_t texts, AttemptEnd end);

  std::size_t limit() const;
  ConcurrencyHistory history() const;

 private:
  void set(double limit, std::chrono::steady_clock::time_point now);  // under the lock

  Clock clock_;
  OnChange on_change_;
  const double max_;
  mutable std::mutex mutex_;
  double limit_;
  std::size_t applied_;
  ConcurrencyHistory history_;
  std::optional<double> floor_current_;  // ns per text
  std::optional<double> floor_previous_;
  std::chrono::steady_clock::time_point floor_since_;
  std::vector<double> window_;  // ns per text of the requests sent since the last change
  std::chrono::steady_clock::time_point last_change_;
  std::chrono::steady_clock::time_point last_cut_;
  bool slow_start_ = true;
  bool burst_ = false;  // started from memory, with the first window of the call still to come
  double accepted_ = 1 + kQueueAllowance;  // the target, over the floor
  std::size_t measured_applied_ = 0;       // the last window's limit, and how many it found taken
  double measured_serving_ = 0;
  std::shared_ptr<PacingMemory> memory_;
};

// The per-text latencies of a call's last answers, for a hedge delay taken from them.
// Thread-safe.
class LatencyWindow {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kMinSamples = 20;  // fewer say too little: no hedge yet
  static constexpr double kQuantile = 0.95;

  void add(std::chrono::nanoseconds latency, std::size_t texts);
  // kQuantile of the recent per-text latencies times `texts`, never under `floor`; nothing
  // before kMinSamples answers are in.
  std::optional<std::chrono::nanoseconds> hedge_delay(std::size_t texts,
                                                      std::chrono::nanoseconds floor) const;

 private:
  mutable std::mutex mutex_;
  std::vector<double> samples_;  // ring, ns per text
  std::size_t next_ = 0;
};

// What a call's attempts report to, when its settings ask for either.
struct CallPacing {
  std::shared_ptr<ConcurrencyLimiter> limiter;
  std::shared_ptr<LatencyWindow> latencies;
};

}  // namespace zorvane
