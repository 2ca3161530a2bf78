// run_on's hand-off to another shard: the task is made and spawned there, its outcome comes back
// through the bridge, and a cancellation of the caller follows it there. Machinery behind
// runtime.hpp.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "zorvane/detail/handoff.hpp"
#include "zorvane/errors.hpp"

namespace zorvane::detail {

// The task's cancellation signal, emitted on the task's executor only. co_spawn still touches it
// after the completion handler has run, so the last reference is dropped by a later handler there.
struct RemoteTask {
  explicit RemoteTask(Executor e) : executor{std::move(e)} {}
  Executor executor;
  asio::cancellation_signal signal;
};

template <class T>
asio::awaitable<std::optional<Result<T>>> optional_result(asio::awaitable<Result<T>> task) {
  co_return co_await std::move(task);
}

template <class A>
struct TaskValue {};
template <class T>
struct TaskValue<asio::awaitable<Result<T>>> {
  using type = T;
};

template <class T, class MakeTask>
struct StartRemote {
  using Signature = void(std::exception_ptr, std::optional<Result<T>>);

  Executor executor;
  MakeTask make_task;

  auto operator()(std::shared_ptr<Completion<std::exception_ptr, std::optional<Result<T>>>> done) {
    auto remote = std::make_shared<RemoteTask>(executor);
    auto finish = [done = std::move(done), remote](std::exception_ptr e,
                                                   std::optional<Result<T>> result) mutable {
      done->complete(e, std::move(result));
      Executor where = remote->executor;
      asio::post(where, [keep = std::move(remote)] {});
    };
    // Started through the same hand-off as a later cancellation, so the two arrive in order.
    post_across(executor, [executor = executor, remote, make_task = std::move(make_task),
                           finish = std::move(finish)]() mutable {
      std::optional<asio::awaitable<std::optional<Result<T>>>> task;
      try {
        task.emplace(optional_result<T>(make_task()));
      } catch (...) {
        finish(std::current_exception(), std::nullopt);
        return;
      }
      asio::co_spawn(executor, std::move(*task),
                     asio::bind_cancellation_slot(remote->signal.slot(), std::move(finish)));
    });
    return [task = std::weak_ptr<RemoteTask>{remote}] {
      if (auto alive = task.lock()) {
        Executor where = alive->executor;
        post_across(where, [alive = std::move(alive)] {
          alive->signal.emit(asio::cancellation_type::terminal);
        });
      }
    };
  }
};

}  // namespace zorvane::detail
