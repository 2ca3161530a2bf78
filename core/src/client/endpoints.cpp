// Endpoint health (ejection and its probe), the set's resolution, and one call's balancer.
#include "endpoints.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace zorvane::detail {

using std::chrono::nanoseconds;

namespace {

Endpoint::Clock::rep ticks_of(Endpoint::Clock::time_point t) noexcept {
  return t.time_since_epoch().count();
}

Endpoint::Clock::time_point time_of(Endpoint::Clock::rep ticks) noexcept {
  return Endpoint::Clock::time_point{Endpoint::Clock::duration{ticks}};
}

// Whether an attempt's outcome speaks against the endpoint: it could not be reached, or it
// answered that it cannot serve. A timeout says it is slow, which the hedge is for, and a 4xx or a
// 429 comes from a live server.
bool counts_against(const Result<HttpResponse>& outcome) noexcept {
  if (outcome) return outcome->status >= 500 && outcome->status <= 599;
  const ErrorKind kind = outcome.error().kind();
  return kind == ErrorKind::Connection || kind == ErrorKind::Network;
}

}  // namespace

void Endpoint::finish() noexcept {
  // A probe that ended without an outcome (its race lost, its call aborted) frees its slot.
  if (outstanding_.fetch_sub(1, std::memory_order_relaxed) == 1 && probing_.load())
    probing_.store(false);
}

Endpoint::State Endpoint::state(Clock::time_point now) const noexcept {
  const Clock::rep until = until_.load(std::memory_order_relaxed);
  if (until == 0) return State::serving;
  if (until > ticks_of(now)) return State::ejected;
  return needs_probe_.load() ? State::probe_due : State::serving;
}

Endpoint::Clock::time_point Endpoint::back_at() const noexcept {
  return time_of(until_.load(std::memory_order_relaxed));
}

void Endpoint::succeeded() noexcept {
  if (streak_.load(std::memory_order_relaxed) != 0) streak_.store(0, std::memory_order_relaxed);
  if (until_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock{mutex_};
  if (!needs_probe_.load()) return;
  // An answer ends the ejection early: the time it stood out of rotation ends here.
  const Clock::time_point now = Clock::now();
  if (back_at() > now) until_.store(ticks_of(now), std::memory_order_relaxed);
  next_ejection_ = endpoint_rules::kFirstEjection;
  needs_probe_.store(false);
  probing_.store(false);
}

void Endpoint::failed(Clock::time_point now) noexcept {
  const std::uint32_t streak = streak_.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool probe = probing_.load();
  if (!probe && streak < endpoint_rules::kFailuresToEject) return;
  std::lock_guard lock{mutex_};
  // Requests sent before the ejection keep failing after it: they do not lengthen it.
  if (state(now) == State::ejected) return;
  eject(now);
}

void Endpoint::eject(Clock::time_point now) {
  const Clock::rep until = until_.load(std::memory_order_relaxed);
  if (until != 0) ejected_before_ += std::max(time_of(until) - ejected_at_, nanoseconds{0});
  ejected_at_ = now;
  until_.store(ticks_of(now + next_ejection_), std::memory_order_relaxed);
  next_ejection_ = std::min<nanoseconds>(next_ejection_ * 2, endpoint_rules::kLongestEjection);
  needs_probe_.store(true);
  probing_.store(false);
}

nanoseconds Endpoint::ejected_for(Clock::time_point now) const {
  std::lock_guard lock{mutex_};
  const Clock::rep until = until_.load(std::memory_order_relaxed);
  if (until == 0) return ejected_before_;
  return ejected_before_ + std::max(std::min(now, time_of(until)) - ejected_at_, nanoseconds{0});
}

nanoseconds Endpoint::latency_at(Clock::time_point now) const noexcept {
  const std::int64_t latency = latency_.load(std::memory_order_relaxed);
  const nanoseconds age = now - time_of(heard_at_.load(std::memory_order_relaxed));
  const auto halvings = std::chrono::duration_cast<std::chrono::seconds>(age).count() - 1;
  if (halvings <= 0) return nanoseconds{latency};
  return nanoseconds{halvings >= 62 ? 0 : latency >> halvings};
}

void Endpoint::answered_in(nanoseconds per_text, Clock::time_point now) noexcept {
  const std::int64_t sample = std::max<std::int64_t>(per_text.count(), 1);
  std::int64_t old = latency_.load(std::memory_order_relaxed);
  for (;;) {
    const std::int64_t next = old == 0 ? sample : old + (sample - old) / 8;
    if (latency_.compare_exchange_weak(old, next, std::memory_order_relaxed)) break;
  }
  heard_at_.store(ticks_of(now), std::memory_order_relaxed);
}

void Endpoint::unanswered_after(nanoseconds per_text, Clock::time_point now) noexcept {
  // Less than it is weighed at says nothing; more renews the figure (kept out for being slow,
  // tried again once it had faded, and still slow) and raises it to at least that.
  const std::int64_t floor = per_text.count();
  if (floor < latency_at(now).count()) return;
  std::int64_t old = latency_.load(std::memory_order_relaxed);
  while (old < floor && !latency_.compare_exchange_weak(old, floor, std::memory_order_relaxed)) {
  }
  heard_at_.store(ticks_of(now), std::memory_order_relaxed);
}

EndpointSet::EndpointSet(std::vector<std::string> bases) : bases_{std::move(bases)} {
  auto endpoints = std::make_shared<EndpointList>();
  for (std::size_t i = 0; i < bases_.size(); ++i)
    endpoints->push_back(std::make_shared<Endpoint>(i, bases_[i], std::string{}));
  endpoints_ = std::move(endpoints);
}

std::shared_ptr<const EndpointList> EndpointSet::current() const {
  std::lock_guard lock{mutex_};
  return endpoints_;
}

asio::awaitable<void> EndpointSet::refresh_for_call() {
  bool wait = false;
  {
    std::lock_guard lock{mutex_};
    if (resolving_) co_return;
    if (resolved_ && Clock::now() - resolved_at_ < endpoint_rules::kResolveEvery) co_return;
    wait = !resolved_;
    resolving_ = true;
  }
  if (wait) co_return co_await resolve();
  runtime().spawn([](std::shared_ptr<EndpointSet> self) -> asio::awaitable<Result<Unit>> {
    co_await self->resolve();
    co_return Unit{};
  }(shared_from_this()));
}

void EndpointSet::resolve_soon() {
  {
    std::lock_guard lock{mutex_};
    if (resolving_ || !resolved_ ||
        Clock::now() - resolved_at_ < endpoint_rules::kResolveAfterFailure)
      return;
    resolving_ = true;
  }
  runtime().spawn([](std::shared_ptr<EndpointSet> self) -> asio::awaitable<Result<Unit>> {
    co_await self->resolve();
    co_return Unit{};
  }(shared_from_this()));
}

// An endpoint keeps its object, and with it its health, across resolutions that still give its
// address; a base URL whose name cannot be resolved keeps the endpoints it had.
asio::awaitable<void> EndpointSet::resolve() {
  std::vector<std::vector<std::string>> addresses(bases_.size());
  std::vector<bool> resolved(bases_.size(), false);
  for (std::size_t i = 0; i < bases_.size(); ++i) {
    auto found = co_await resolve_url_host(bases_[i]);
    if (!found) continue;
    addresses[i] = std::move(found).value();
    resolved[i] = true;
  }
  std::lock_guard lock{mutex_};
  auto next = std::make_shared<EndpointList>();
  for (std::size_t i = 0; i < bases_.size(); ++i) {
    const auto of_base = [i](const std::shared_ptr<Endpoint>& e) { return e->url_index() == i; };
    if (!resolved[i]) {
      std::copy_if(endpoints_->begin(), endpoints_->end(), std::back_inserter(*next), of_base);
      continue;
    }
    for (std::string& address : addresses[i]) {
      auto same = std::find_if(endpoints_->begin(), endpoints_->end(), [&](const auto& e) {
        return e->url_index() == i && e->address() == address;
      });
      next->push_back(same != endpoints_->end()
                          ? *same
                          : std::make_shared<Endpoint>(i, bases_[i], std::move(address)));
    }
  }
  endpoints_ = std::move(next);
  resolved_ = true;
  resolving_ = false;
  resolved_at_ = Clock::now();
}

CallRouter::CallRouter(std::shared_ptr<EndpointSet> set)
    : set_{std::move(set)},
      endpoints_{set_->current()},
      counts_{std::make_unique<Counts[]>(set_->bases().size())} {
  const auto now = Endpoint::Clock::now();
  ejected_at_start_.reserve(endpoints_->size());
  for (const auto& endpoint : *endpoints_) ejected_at_start_.push_back(endpoint->ejected_for(now));
}

// Among those that can serve, the one where this request would be done soonest by its recent
// latency: (outstanding + 1) x latency per text, those not yet tried by this request first. Least
// outstanding alone queues as many at a slow endpoint as at a quick one, and the call then waits
// for them. Latencies within 1.5x of the quickest count alike: between equal replicas the noise
// would skew the outstanding counts, and at a concurrency that just fills the fleet's slots a
// skew leaves slots idle. The scan starts one further each time so that ties go round.
// With none able to serve (ejected, or its gate closed), the one back soonest takes the attempt
// (as the probe of an ejection): a call fails only by its own retry rules, never for want of an
// endpoint.
std::size_t CallRouter::choose(std::uint64_t tried) {
  const EndpointList& endpoints = *endpoints_;
  const std::size_t n = endpoints.size();
  if (n == 1) return 0;
  const auto now = Endpoint::Clock::now();
  // One not heard from yet counts as quick as the quickest known: neither flooded as if it cost
  // nothing nor shunned; with none known, the rule is least outstanding.
  std::uint64_t quickest = 0;
  for (const auto& endpoint : endpoints) {
    const auto latency = static_cast<std::uint64_t>(endpoint->latency_at(now).count());
    if (latency > 0 && (quickest == 0 || latency < quickest)) quickest = latency;
  }
  if (quickest == 0) quickest = 1;
  const std::size_t first = set_->next_turn() % n;
  std::size_t best = n;
  using Cost = std::tuple<bool, std::uint64_t, std::size_t>;
  Cost best_key{true, std::numeric_limits<std::uint64_t>::max(),
                std::numeric_limits<std::size_t>::max()};
  std::size_t soonest = n;
  std::pair<bool, Endpoint::Clock::time_point> soonest_key{true,
                                                           Endpoint::Clock::time_point::max()};
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (first + k) % n;
    const Endpoint& endpoint = *endpoints[i];
    const bool seen = (tried & Router::bit_of(i)) != 0;
    const Endpoint::State state = endpoint.state(now);
    const EndpointGate& gate = endpoint.gate();
    if (state == Endpoint::State::ejected ||
        (state == Endpoint::State::probe_due && endpoint.probe_taken()) || gate.closed(now)) {
      const Endpoint::Clock::time_point back =
          std::max(state == Endpoint::State::ejected ? endpoint.back_at() : now, gate.not_before());
      const std::pair<bool, Endpoint::Clock::time_point> key{seen, back};
      if (key < soonest_key) soonest_key = key, soonest = i;
      continue;
    }
    const std::size_t outstanding = endpoint.outstanding();
    std::uint64_t latency = static_cast<std::uint64_t>(endpoint.latency_at(now).count());
    if (latency == 0) latency = quickest;
    if (2 * latency < 3 * quickest) latency = quickest;  // within 1.5x
    // Both capped so that the product cannot wrap: 2^40 ns is 18 minutes a text.
    const std::uint64_t cost = std::min<std::uint64_t>(outstanding + 1, std::uint64_t{1} << 23) *
                               std::min<std::uint64_t>(latency, std::uint64_t{1} << 40);
    const Cost key{seen, cost, outstanding};
    if (key < best_key) best_key = key, best = i;
  }
  if (best == n) return soonest;
  Endpoint& chosen = *endpoints[best];
  if (chosen.state(now) == Endpoint::State::probe_due) chosen.take_probe();
  return best;
}

Route CallRouter::aim(PreparedRequest& request, std::string_view path, std::uint64_t tried) {
  const std::size_t i = choose(tried);
  Endpoint& endpoint = *(*endpoints_)[i];
  // A hedge's duplicate is a copy of an attempt aimed elsewhere: the URL is the endpoint's only
  // when it is its base and the path.
  const std::string_view base = endpoint.base();
  const bool aimed = request.url.size() == base.size() + path.size() &&
                     std::string_view{request.url}.starts_with(base);
  if (!aimed) {
    request.url.reserve(base.size() + path.size());
    request.url.assign(base).append(path);
  }
  request.connect_address = endpoint.address();
  endpoint.start();
  counts_[endpoint.url_index()].requests.fetch_add(1, std::memory_order_relaxed);
  return Route{shared_from_this(), i};
}

bool CallRouter::another_left(std::uint64_t tried) const noexcept {
  const std::size_t n = endpoints_->size();
  for (std::size_t i = 0; i < n; ++i)
    if ((tried & Router::bit_of(i)) == 0) return true;
  return false;
}

ClientError CallRouter::final_error(ClientError error) const {
  const EndpointList& endpoints = *endpoints_;
  if (endpoints.size() < 2 ||
      !std::all_of(endpoints.begin(), endpoints.end(), [](const auto& e) { return e->failing(); }))
    return error;
  return std::move(error).prefixed("no endpoint could serve the request (all " +
                                   std::to_string(endpoints.size()) +
                                   " failed their last attempts); the last failure: ");
}

void CallRouter::report(std::size_t i, const Result<HttpResponse>& outcome,
                        nanoseconds per_text) noexcept {
  Endpoint& endpoint = *(*endpoints_)[i];
  if (!counts_against(outcome)) {
    if (!outcome) return;
    endpoint.succeeded();
    // Only a served answer says how long serving takes: a refusal comes back quicker.
    if (per_text.count() > 0 && outcome->status >= 200 && outcome->status <= 299)
      endpoint.answered_in(per_text, Endpoint::Clock::now());
    return;
  }
  counts_[endpoint.url_index()].failures.fetch_add(1, std::memory_order_relaxed);
  endpoint.failed(Endpoint::Clock::now());
  if (!outcome && outcome.error().kind() == ErrorKind::Connection) set_->resolve_soon();
}

void CallRouter::release(std::size_t i, nanoseconds unanswered_per_text) noexcept {
  Endpoint& endpoint = *(*endpoints_)[i];
  if (unanswered_per_text.count() > 0)
    endpoint.unanswered_after(unanswered_per_text, Endpoint::Clock::now());
  endpoint.finish();
}

void CallRouter::withdraw(std::size_t i) noexcept {
  counts_[(*endpoints_)[i]->url_index()].requests.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<EndpointFigures> CallRouter::figures() const {
  const std::vector<std::string>& bases = set_->bases();
  std::vector<EndpointFigures> figures(bases.size());
  for (std::size_t u = 0; u < bases.size(); ++u) {
    figures[u].url = bases[u];
    figures[u].requests = counts_[u].requests.load(std::memory_order_relaxed);
    figures[u].failures = counts_[u].failures.load(std::memory_order_relaxed);
  }
  const auto now = Endpoint::Clock::now();
  for (std::size_t i = 0; i < endpoints_->size(); ++i) {
    const Endpoint& endpoint = *(*endpoints_)[i];
    figures[endpoint.url_index()].ejected_s +=
        duration_to_seconds(endpoint.ejected_for(now) - ejected_at_start_[i]);
  }
  return figures;
}

}  // namespace zorvane::detail
