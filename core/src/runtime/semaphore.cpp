// The fair semaphore: a FIFO of places, each granted, waited on, or given up under the
// semaphore's one mutex; whatever a grant wakes (a waiting coroutine, a start gate) runs after
// the lock is dropped.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "zorvane/runtime.hpp"

namespace zorvane {

namespace detail {

// One place in the queue. Guarded by the semaphore's mutex.
struct SemaphoreWaiter {
  bool granted = false;
  bool consumed = false;   // the permit went to a Permit
  bool abandoned = false;  // nobody will take it: skip when granting
  // What a grant wakes, at most one of them: a parked wait, or the gate of a task not yet made.
  std::shared_ptr<Completion<boost::system::error_code>> wake;
  std::shared_ptr<StartGate::State> gate;

  // Waits on the semaphore's lock: the one bridge, with the check and the parking under one lock
  // so that a grant can never fall between the two.
  struct Park {
    using Signature = void(boost::system::error_code);
    std::shared_ptr<Semaphore> semaphore;
    std::shared_ptr<SemaphoreWaiter> waiter;

    auto operator()(std::shared_ptr<Completion<boost::system::error_code>> done) {
      {
        std::lock_guard lock{semaphore->mutex_};
        if (!waiter->granted) waiter->wake = std::move(done);
      }
      // A moved-from shared_ptr is empty: `done` is left only when it was not parked.
      if (done) done->complete({});  // NOLINT(bugprone-use-after-move)
      return [semaphore = std::weak_ptr<Semaphore>{semaphore},
              waiter = std::weak_ptr<SemaphoreWaiter>{waiter}] {
        auto owner = semaphore.lock();
        auto parked = waiter.lock();
        if (!owner || !parked) return;
        std::shared_ptr<Completion<boost::system::error_code>> wake;
        {
          std::lock_guard lock{owner->mutex_};
          wake = std::move(parked->wake);
        }
        if (wake) wake->complete(asio::error::operation_aborted);
      };
    }
  };
};

namespace {

// `in_place`: called from a shard's handler that may run the waiter's start right away.
void open_gate(std::shared_ptr<StartGate::State> gate, bool in_place) {
  asio::io_context* shard = current_shard();
  if (shard && in_place) return StartGate::open(std::move(gate), shard->get_executor());
  Executor where = shard ? Executor{shard->get_executor()} : gate->executor;
  asio::post(where, [gate = std::move(gate), where] { StartGate::open(gate, where); });
}

}  // namespace

void StartGate::open(std::shared_ptr<State> gate, Executor where) {
  Start start;
  {
    std::lock_guard lock{gate->mutex};
    gate->open = true;
    start = std::move(gate->start);
    gate->start = nullptr;
  }
  if (start) start(std::move(where));
}

void StartGate::when_open(Start start) {
  {
    std::lock_guard lock{state_->mutex};
    if (!state_->open) {
      state_->start = std::move(start);
      return;
    }
  }
  start(state_->executor);
}

}  // namespace detail

std::shared_ptr<Semaphore> Semaphore::create(std::size_t permits) {
  return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

PermitTicket Semaphore::enqueue() {
  auto waiter = std::make_shared<detail::SemaphoreWaiter>();
  {
    std::lock_guard lock{mutex_};
    if (permits_ > 0 && head_ == queue_.size()) {
      --permits_;
      waiter->granted = true;
    } else {
      queue_.push_back(waiter);
    }
  }
  return PermitTicket{shared_from_this(), std::move(waiter)};
}

asio::awaitable<Result<Permit, std::string>> Semaphore::acquire_owned() {
  PermitTicket ticket = enqueue();
  co_return co_await ticket.wait();
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock{mutex_};
  return permits_;
}

std::size_t Semaphore::limit() const {
  std::lock_guard lock{mutex_};
  return limit_;
}

void Semaphore::set_limit(std::size_t limit) {
  limit = std::max<std::size_t>(limit, 1);
  std::vector<std::shared_ptr<detail::Completion<boost::system::error_code>>> wakes;
  std::vector<std::shared_ptr<detail::StartGate::State>> gates;
  {
    std::lock_guard lock{mutex_};
    if (limit < limit_) {
      const std::size_t cut = limit_ - limit;
      const std::size_t free = std::min(cut, permits_);
      permits_ -= free;
      owed_ += cut - free;
    } else {
      std::size_t more = limit - limit_;
      const std::size_t forgiven = std::min(more, owed_);
      owed_ -= forgiven;
      more -= forgiven;
      for (; more > 0 && head_ < queue_.size(); ++head_) {
        std::shared_ptr<detail::SemaphoreWaiter> next = std::move(queue_[head_]);
        if (next->abandoned) continue;
        next->granted = true;
        if (next->wake) wakes.push_back(std::move(next->wake));
        if (next->gate) gates.push_back(std::move(next->gate));
        --more;
      }
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
      permits_ += more;
    }
    limit_ = limit;
  }
  for (auto& wake : wakes) wake->complete({});
  for (auto& gate : gates) detail::open_gate(std::move(gate), false);
}

void Semaphore::release(bool in_place) noexcept {
  std::shared_ptr<detail::Completion<boost::system::error_code>> wake;
  std::shared_ptr<detail::StartGate::State> gate;
  {
    std::lock_guard lock{mutex_};
    if (owed_ > 0) {
      --owed_;
      return;
    }
    bool granted = false;
    while (head_ < queue_.size() && !granted) {
      std::shared_ptr<detail::SemaphoreWaiter> next = std::move(queue_[head_++]);
      if (next->abandoned) continue;
      next->granted = true;  // a ticket not yet awaited finds it when it waits
      wake = std::move(next->wake);
      gate = std::move(next->gate);
      granted = true;
    }
    if (head_ == queue_.size()) {
      queue_.clear();
      head_ = 0;
    }
    if (!granted) ++permits_;
  }
  if (wake) wake->complete({});
  if (gate) detail::open_gate(std::move(gate), in_place);
}

asio::awaitable<Result<Permit, std::string>> PermitTicket::wait() {
  {
    std::lock_guard lock{semaphore_->mutex_};
    if (waiter_->granted) {
      waiter_->consumed = true;
      co_return Permit{std::move(semaphore_)};
    }
  }
  detail::SemaphoreWaiter::Park park{semaphore_, waiter_};
  auto [ec] = co_await detail::suspend(use_result, std::move(park));
  {
    std::lock_guard lock{semaphore_->mutex_};
    // A grant that raced a cancelled wait still counts: the caller drops the permit if it must.
    if (waiter_->granted) {
      waiter_->consumed = true;
      co_return Permit{std::move(semaphore_)};
    }
    waiter_->abandoned = true;
  }
  co_return ec ? ec.message() : std::string{"woken without a permit"};
}

void PermitTicket::give_up() noexcept {
  if (!semaphore_ || !waiter_) return;
  bool give_back = false;
  {
    std::lock_guard lock{semaphore_->mutex_};
    if (waiter_->granted && !waiter_->consumed) {
      waiter_->consumed = true;
      give_back = true;
    }
    waiter_->abandoned = true;
  }
  if (give_back) semaphore_->release();
  semaphore_.reset();
  waiter_.reset();
}

detail::StartGate PermitTicket::start_gate(Executor executor) {
  auto gate = std::make_shared<detail::StartGate::State>(std::move(executor));
  std::lock_guard lock{semaphore_->mutex_};
  if (waiter_->granted)
    gate->open = true;  // not shared yet
  else
    waiter_->gate = gate;
  return detail::StartGate{std::move(gate)};
}

PermitTicket& PermitTicket::operator=(PermitTicket&& other) noexcept {
  if (this != &other) {
    give_up();
    semaphore_ = std::move(other.semaphore_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

PermitTicket::~PermitTicket() { give_up(); }

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (semaphore_) semaphore_->release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

Permit::~Permit() {
  if (semaphore_) semaphore_->release();
}

void Permit::pass_on() noexcept {
  if (auto semaphore = std::move(semaphore_)) semaphore->release(true);
}

}  // namespace zorvane
