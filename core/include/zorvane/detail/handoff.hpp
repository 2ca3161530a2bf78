// What one shard hands to another, gathered per burst (post_across), and the one bridge from a
// callback on any thread back to a waiting coroutine (suspend). Machinery behind runtime.hpp.
// Not the only way work crosses threads: a start gate may open by a plain post, an abort is
// posted to its task's shard, and channels carry outcomes, fed texts and aborts
// (ARCHITECTURE.md's Threads section lists every way).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorvane {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

// The one completion token of the core: expected errors come back as values.
inline constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

namespace detail {

// A move-only callable, run once.
class Deferred {
 public:
  template <class F>
  explicit Deferred(F fn) : impl_{std::make_unique<Impl<F>>(std::move(fn))} {}
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn{std::move(f)} {}
    void run() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// The io_context of the shard this thread runs, or null off the runtime's threads.
asio::io_context* current_shard() noexcept;
// Whether this thread is the one that runs `executor`'s shard.
bool runs_here(const Executor& executor) noexcept;

// Posts `fn` to run on `target`. From one shard to another, what one burst of handlers posts to
// a destination is gathered and sent there as one handler once the burst has run: waking an idle
// shard costs a system call and an interrupt, and requests come and go in bursts. The order of
// everything posted this way from one thread to one destination is kept, and only that: a plain
// asio::post to the same destination may overtake it.
void post_across(const Executor& target, Deferred fn);

template <class F>
void post_across(const Executor& target, F fn) {
  post_across(target, Deferred{std::move(fn)});
}

// How a suspended coroutine is resumed: complete() at most once, from any thread. The coroutine
// resumes on its own executor, and its cancellation slot, which may be touched only there, is
// cleared first.
template <class... Args>
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Args... args) = 0;
};

template <class Handler, class... Args>
class HandlerCompletion final : public Completion<Args...> {
 public:
  HandlerCompletion(Handler handler, asio::cancellation_slot slot)
      : work_{asio::make_work_guard(handler)}, handler_{std::move(handler)}, slot_{slot} {}

  void complete(Args... args) override {
    if (!handler_) return;
    post_across(work_.get_executor(), [handler = std::move(*handler_), slot = slot_,
                                       ... args = std::move(args)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(std::move(args)...);
    });
    handler_.reset();
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
};

template <class Signature>
struct CompletionOf;
template <class... Args>
struct CompletionOf<void(Args...)> {
  using type = Completion<Args...>;
  template <class Handler>
  using For = HandlerCompletion<Handler, Args...>;
};

// Lives in the caller's cancellation slot; runs `on_cancel` on the caller's executor.
template <class OnCancel>
struct OnTerminalCancel {
  explicit OnTerminalCancel(OnCancel fn) : on_cancel{std::move(fn)} {}
  void operator()(asio::cancellation_type type) {
    if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) on_cancel();
  }
  OnCancel on_cancel;
};

struct SuspendInitiation {
  template <class Handler, class Start>
  void operator()(Handler handler, Start start) const {
    using Of = CompletionOf<typename Start::Signature>;
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    auto on_cancel = start(std::shared_ptr<typename Of::type>{
        std::make_shared<typename Of::template For<Handler>>(std::move(handler), slot)});
    // Installed after the start: a completion, from whatever thread, reaches the caller's
    // executor later than this, and it clears the slot there before resuming.
    if constexpr (!std::is_same_v<decltype(on_cancel), std::nullptr_t>) {
      if (slot.is_connected())
        slot.template emplace<OnTerminalCancel<decltype(on_cancel)>>(std::move(on_cancel));
    }
  }
};

// Suspends the calling coroutine until the Completion handed to `start` completes. `start` is a
// callable with a `Signature` type (void(Args...)); it runs at once, on the caller's executor,
// takes a std::shared_ptr<Completion<Args...>>, and returns what a terminal cancellation of the
// caller runs there (a callable) or nullptr.
template <class Token, class Start>
auto suspend(Token token, Start start) {
  return asio::async_initiate<Token, typename Start::Signature>(SuspendInitiation{}, token,
                                                                std::move(start));
}

}  // namespace detail

}  // namespace zorvane
