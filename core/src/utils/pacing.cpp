// The call's limiter and latency window (pacing.hpp): every step under the object's own lock,
// which nothing else is taken inside but the semaphore's, through `on_change`.
#include "zorvane/pacing.hpp"

#include <algorithm>
#include <cmath>

namespace zorvane {

namespace {

double per_text(std::chrono::nanoseconds latency, std::size_t texts) {
  return static_cast<double>(latency.count()) /
         static_cast<double>(std::max<std::size_t>(texts, 1));
}

double median(std::vector<double>& values) {
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

void PacingMemory::remember(Learnt learnt) {
  std::lock_guard lock{mutex_};
  learnt_ = learnt;
}

std::optional<PacingMemory::Learnt> PacingMemory::recall(
    std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock{mutex_};
  if (!learnt_ || now - learnt_->at > kKept) return std::nullopt;
  return learnt_;
}

ConcurrencyLimiter::ConcurrencyLimiter(std::size_t max, Clock clock, OnChange on_change,
                                       std::shared_ptr<PacingMemory> memory)
    : clock_{std::move(clock)},
      on_change_{std::move(on_change)},
      max_{static_cast<double>(std::max<std::size_t>(max, 1))},
      limit_{std::min(static_cast<double>(kInitialLimit), max_)},
      floor_since_{clock_()},
      last_change_{floor_since_},
      last_cut_{floor_since_},
      memory_{std::move(memory)} {
  if (memory_) {
    if (std::optional<PacingMemory::Learnt> learnt = memory_->recall(floor_since_)) {
      limit_ = std::clamp(learnt->limit, 1.0, max_);
      // The last call's floor stands for the window before this one's first.
      floor_previous_ = learnt->floor;
      slow_start_ = learnt->slow_start;
      accepted_ = std::clamp(learnt->accepted, 1 + kQueueAllowance, kMostAccepted);
      burst_ = true;
    }
  }
  applied_ = static_cast<std::size_t>(limit_);
  history_ = {applied_, applied_, applied_, 0};
}

ConcurrencyLimiter::~ConcurrencyLimiter() {
  if (!memory_) return;
  std::optional<double> floor = floor_current_;
  if (floor_previous_) floor = std::min(floor.value_or(*floor_previous_), *floor_previous_);
  memory_->remember({limit_, floor, clock_(), slow_start_, accepted_});
}

std::size_t ConcurrencyLimiter::limit() const {
  std::lock_guard lock{mutex_};
  return applied_;
}

ConcurrencyHistory ConcurrencyLimiter::history() const {
  std::lock_guard lock{mutex_};
  return history_;
}

void ConcurrencyLimiter::set(double limit, std::chrono::steady_clock::time_point now) {
  limit_ = std::clamp(limit, 1.0, max_);
  window_.clear();
  last_change_ = now;
  const auto applied = static_cast<std::size_t>(limit_);
  if (applied == applied_) return;
  applied_ = applied;
  history_.final = applied;
  history_.min = std::min(history_.min, applied);
  history_.max = std::max(history_.max, applied);
  if (on_change_) on_change_(applied);
}

void ConcurrencyLimiter::record(std::chrono::steady_clock::time_point started, std::size_t texts,
                                AttemptEnd end) {
  if (end == AttemptEnd::Other) return;
  const std::chrono::steady_clock::time_point now = clock_();
  std::lock_guard lock{mutex_};
  // Sent before the last cut: its latency or its refusal belongs to the load that caused it.
  if (started < last_cut_) return;
  if (end == AttemptEnd::Overloaded) {
    last_cut_ = now;
    ++history_.backoffs;
    slow_start_ = false;
    accepted_ = 1 + kQueueAllowance;
    return set(std::floor(limit_ / 2), now);
  }
  const double latency = per_text(now - started, texts);
  if (now - floor_since_ >= kFloorWindow) {
    floor_previous_ = now - floor_since_ < 2 * kFloorWindow ? floor_current_ : std::nullopt;
    floor_current_.reset();
    floor_since_ = now;
  }
  floor_current_ = std::min(floor_current_.value_or(latency), latency);
  // Sent under an earlier limit: it says nothing of this one's queue.
  if (started < last_change_) return;
  window_.push_back(latency);
  if (window_.size() <
      std::max(std::min(kMinWindowSamples, kMostWindowRounds * applied_), applied_))
    return;
  // The first K of a call's burst found the slots free: a floor well off the last call's, either
  // way, is another server's (another model, another load), and what was learnt of the last
  // one is no guide: the call takes its own floor and starts slowly from the learnt limit.
  if (burst_ && floor_previous_ &&
      (*floor_current_ > (1 + kQueueAllowance) * *floor_previous_ ||
       (1 + kQueueAllowance) * *floor_current_ < *floor_previous_)) {
    floor_previous_.reset();
    slow_start_ = true;
    accepted_ = 1 + kQueueAllowance;
  }
  const double floor = std::min(*floor_current_, floor_previous_.value_or(*floor_current_));
  const double middle = median(window_);
  if (burst_) {
    // The call's first requests went out at once: K of them found the slots free and the rest
    // queued behind, a round of K each, so their median reads as the floor up to a burst of 2 K.
    // A median above the target is a queue; one under it says nothing (raised on it, calls too
    // short for a second window climbed past the slots, call after call), and the limit holds.
    // Not their mean: a burst spreads even where requests that come one by one do not (a
    // busy server reads them one at a time), and it would cut the limit at 256 slots to 170.
    burst_ = false;
    if (middle <= accepted_ * floor) {
      window_.clear();
      last_change_ = now;
      return;
    }
  }
  // How many the server took at once, by how much longer than the floor its answers took: the
  // limit while it has idle slots, its slots once requests queue for them.
  const double serving = static_cast<double>(applied_) * floor / middle;
  const double rise =
      measured_applied_ == 0
          ? 0
          : static_cast<double>(applied_) / static_cast<double>(measured_applied_) - 1;
  if (rise >= kProbe && !slow_start_) {
    // A raise answered with that many more taken at once met idle slots: what it added to the
    // latency came from a busy CPU (the server's or the client's) or the network, not from a
    // queue, and is accepted; one that was not takes back a step of what was accepted.
    if (serving >= measured_serving_ * (1 + kPaidOff * rise))
      accepted_ = std::clamp(middle / floor, accepted_, kMostAccepted);
    else
      accepted_ = std::max(1 + kQueueAllowance, accepted_ / (1 + kProbe / 2));
  }
  measured_applied_ = applied_;
  measured_serving_ = serving;
  const double target = accepted_ * floor;
  if (slow_start_ && middle <= target) return set(limit_ * 2, now);
  slow_start_ = false;
  const double gradient = std::clamp(target / middle, 0.5, 1 + kQueueAllowance);
  set(limit_ * (gradient >= 1 ? std::max(gradient, 1 + kProbe) : gradient), now);
}

void LatencyWindow::add(std::chrono::nanoseconds latency, std::size_t texts) {
  const double value = per_text(latency, texts);
  std::lock_guard lock{mutex_};
  if (samples_.size() < kCapacity) {
    samples_.push_back(value);
  } else {
    samples_[next_] = value;
    next_ = (next_ + 1) % kCapacity;
  }
}

std::optional<std::chrono::nanoseconds> LatencyWindow::hedge_delay(
    std::size_t texts, std::chrono::nanoseconds floor) const {
  std::vector<double> values;
  {
    std::lock_guard lock{mutex_};
    if (samples_.size() < kMinSamples) return std::nullopt;
    values = samples_;
  }
  auto at = values.begin() + static_cast<std::ptrdiff_t>(
                                 std::ceil(kQuantile * static_cast<double>(values.size())) - 1);
  std::nth_element(values.begin(), at, values.end());
  const double delay = *at * static_cast<double>(std::max<std::size_t>(texts, 1));
  return std::max(floor, std::chrono::nanoseconds{static_cast<std::int64_t>(delay)});
}

}  // namespace zorvane
