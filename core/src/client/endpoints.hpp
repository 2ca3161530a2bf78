// The endpoints of one service and the balancer that spreads a call over them. An Endpoint is
// one address of one base URL, shared by every call of its client; an EndpointSet holds them and
// re-resolves the names; a CallRouter is one call's view: a fixed list and the call's figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zorvane/client.hpp"
#include "zorvane/http_client.hpp"

namespace zorvane::detail {

namespace endpoint_rules {
// Consecutive failures (refused or lost connections, 5xx) that take an endpoint out of rotation.
inline constexpr std::uint32_t kFailuresToEject = 3;
// The first ejection's length, doubled by each one that follows without a success between.
inline constexpr std::chrono::milliseconds kFirstEjection{1000};
inline constexpr std::chrono::seconds kLongestEjection{30};
inline constexpr std::chrono::seconds kResolveEvery{30};
// A refused connection asks for the names again, at most this often.
inline constexpr std::chrono::seconds kResolveAfterFailure{1};
}  // namespace endpoint_rules

// One endpoint: a base URL and one address of its host (empty: the host is resolved by each
// connection). Its counters are touched by every request at once: atomics, and a mutex held only
// to eject, to end an ejection and to read the time spent ejected. Its gate holds the pauses its
// server asks for and its outages, one more reason beside the ejection to keep it out of rotation.
class Endpoint {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State : std::uint8_t { serving, ejected, probe_due };

  Endpoint(std::size_t url_index, std::string base, std::string address)
      : url_index_{url_index}, base_{std::move(base)}, address_{std::move(address)} {}

  std::size_t url_index() const noexcept { return url_index_; }
  const std::string& base() const noexcept { return base_; }
  const std::string& address() const noexcept { return address_; }

  std::size_t outstanding() const noexcept { return outstanding_.load(std::memory_order_relaxed); }
  void start() noexcept { outstanding_.fetch_add(1, std::memory_order_relaxed); }
  void finish() noexcept;

  // Ejected until its time is up; then due for a probe, which one request may take.
  State state(Clock::time_point now) const noexcept;
  bool probe_taken() const noexcept { return probing_.load(); }
  bool take_probe() noexcept { return !probing_.exchange(true); }
  Clock::time_point back_at() const noexcept;

  // Any answer of the server but 5xx: it is alive, and an ejection ends.
  void succeeded() noexcept;
  // A refused or lost connection or a 5xx: the third in a row ejects it, as does a failed probe.
  void failed(Clock::time_point now) noexcept;
  // Its last attempt failed.
  bool failing() const noexcept { return streak_.load(std::memory_order_relaxed) > 0; }
  // The time spent ejected, summed over its ejections, up to `now`.
  std::chrono::nanoseconds ejected_for(Clock::time_point now) const;

  EndpointGate& gate() noexcept { return gate_; }
  const EndpointGate& gate() const noexcept { return gate_; }

  // Its recent latency per text: each served answer moves it an eighth of the way to its own.
  // Zero until it has answered.
  std::chrono::nanoseconds latency() const noexcept {
    return std::chrono::nanoseconds{latency_.load(std::memory_order_relaxed)};
  }
  // The latency as the balancer weighs it at `now`: halved for each second past the first since
  // it was last heard of, so that an endpoint kept out for being slow is tried again in time
  // (one slow at startup or for a while is not shunned for the client's life).
  std::chrono::nanoseconds latency_at(Clock::time_point now) const noexcept;
  void answered_in(std::chrono::nanoseconds per_text, Clock::time_point now) noexcept;
  // An attempt abandoned after `per_text` had not been answered: its latency is at least that.
  void unanswered_after(std::chrono::nanoseconds per_text, Clock::time_point now) noexcept;

 private:
  void eject(Clock::time_point now);  // mutex_ held

  const std::size_t url_index_;
  const std::string base_;     // no trailing '/'
  const std::string address_;  // an IP literal, or empty
  std::atomic<std::size_t> outstanding_{0};
  std::atomic<std::uint32_t> streak_{0};
  std::atomic<Clock::rep> until_{0};  // the end of the ejection, in Clock ticks; 0: never ejected
  std::atomic<bool> needs_probe_{false};
  std::atomic<bool> probing_{false};
  std::atomic<std::int64_t> latency_{0};  // ns per text
  std::atomic<Clock::rep> heard_at_{0};   // when latency_ last changed, in Clock ticks
  EndpointGate gate_;

  mutable std::mutex mutex_;
  std::chrono::nanoseconds next_ejection_{endpoint_rules::kFirstEjection};
  std::chrono::nanoseconds ejected_before_{0};  // ejections ended before the current one
  Clock::time_point ejected_at_{};
};

using EndpointList = std::vector<std::shared_ptr<Endpoint>>;

// A client's endpoints: its base URLs (the first argument, then the `endpoints` option), each
// split into its host's addresses once they are resolved. Thread-safe.
class EndpointSet : public std::enable_shared_from_this<EndpointSet> {
 public:
  using Clock = std::chrono::steady_clock;

  // `bases`: the base URLs without their trailing '/', no two alike.
  explicit EndpointSet(std::vector<std::string> bases);

  const std::vector<std::string>& bases() const noexcept { return bases_; }
  std::shared_ptr<const EndpointList> current() const;
  // Where the balancer's next scan starts: ties go round across calls, not only within one.
  std::size_t next_turn() noexcept { return turn_.fetch_add(1, std::memory_order_relaxed); }

  // Before a call: resolves the names when they have never been (the call waits), or when the
  // last resolution is older than kResolveEvery (in the background).
  asio::awaitable<void> refresh_for_call();
  // After a refused connection: resolves again in the background, at most once a kResolveAfter-
  // Failure. Any thread.
  void resolve_soon();

 private:
  asio::awaitable<void> resolve();

  const std::vector<std::string> bases_;
  std::atomic<std::size_t> turn_{0};

  mutable std::mutex mutex_;
  std::shared_ptr<const EndpointList> endpoints_;
  bool resolved_ = false;
  bool resolving_ = false;
  Clock::time_point resolved_at_{};
};

// One call's balancer: among the endpoints that can serve (not ejected, their gate open), the one
// whose outstanding requests, plus this one, would take least at its recent latency (those within
// 1.5x of the quickest counted alike); ties taken in turn. A retry or a hedge elsewhere than the
// attempts before it while there is such an endpoint.
class CallRouter final : public Router, public EndpointFiguresSource {
 public:
  explicit CallRouter(std::shared_ptr<EndpointSet> set);

  Route aim(PreparedRequest& request, std::string_view path, std::uint64_t tried) override;
  std::size_t base_size() const noexcept override { return set_->bases().front().size(); }
  bool another_left(std::uint64_t tried) const noexcept override;
  ClientError final_error(ClientError error) const override;

  std::vector<EndpointFigures> figures() const override;
  EndpointGate& gate(std::size_t endpoint) noexcept override {
    return (*endpoints_)[endpoint]->gate();
  }
  std::size_t outstanding(std::size_t endpoint) const noexcept override {
    return (*endpoints_)[endpoint]->outstanding();
  }

 private:
  struct Counts {
    std::atomic<std::size_t> requests{0};
    std::atomic<std::size_t> failures{0};
  };

  void report(std::size_t endpoint, const Result<HttpResponse>& outcome,
              std::chrono::nanoseconds per_text) noexcept override;
  void release(std::size_t endpoint,
               std::chrono::nanoseconds unanswered_per_text) noexcept override;
  void withdraw(std::size_t endpoint) noexcept override;
  std::size_t choose(std::uint64_t tried);

  std::shared_ptr<EndpointSet> set_;
  std::shared_ptr<const EndpointList> endpoints_;
  std::vector<std::chrono::nanoseconds> ejected_at_start_;  // per endpoint
  std::unique_ptr<Counts[]> counts_;                        // per base URL
};

}  // namespace zorvane::detail
