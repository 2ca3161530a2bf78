// A gated task: made and started only when its place in a semaphore's queue comes up, on the
// shard where it comes up. Machinery behind TaskSet::spawn_in_turn.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zorvane/detail/handoff.hpp"
#include "zorvane/detail/task_state.hpp"

namespace zorvane::detail {

// Opens when a PermitTicket's place is granted, on the shard that gave the permit back when a
// shard did: a task started there is already where the request just finished, and usually takes
// the client just freed (see Permit::pass_on). Made by PermitTicket::start_gate(). `mutex`
// orders the opening, from whichever shard released, against when_open on the caller's: held
// for a swap.
class StartGate {
 public:
  using Start = std::function<void(Executor)>;

  struct State {
    explicit State(Executor e) : executor{std::move(e)} {}
    Executor executor;  // where it opens when no shard gave the permit back
    std::mutex mutex;
    bool open = false;
    Start start;
  };

  StartGate() = default;
  explicit StartGate(std::shared_ptr<State> state) : state_{std::move(state)} {}

  // Runs `start(where)` at once, on the gate's executor, if the gate is open; else when it
  // opens, on the executor it opens on. Call on the gate's executor, once.
  void when_open(Start start);

  // Any thread, once: runs the start, if it is set, here and now, as being on `where`.
  static void open(std::shared_ptr<State> gate, Executor where);

 private:
  std::shared_ptr<State> state_;
};

// Like Runtime::spawn, but the task is made, by `make_task()`, and started only when `gate`
// opens, on the executor the gate opens on; until then it is what `make_task` holds, and an abort
// drops that unstarted. Call on `executor`, the gate's.
template <class T, class MakeTask>
std::shared_ptr<TaskState<T>> spawn_gated(Executor executor, StartGate gate, MakeTask make_task) {
  auto state = std::make_shared<TaskState<T>>(executor);
  auto maker = std::make_shared<std::optional<MakeTask>>(std::move(make_task));
  TaskState<T>* raw = state.get();  // the hook lives in the state: no cycle
  state->place().hold(Deferred{[raw, maker] {
    maker->reset();
    raw->finish(TaskOutcome<T>::cancelled());
  }});
  gate.when_open([state, maker](Executor where) {
    if (!state->place().start_on(std::move(where))) return;  // aborted before its turn came
    std::optional<asio::awaitable<Result<T>>> task;
    try {
      task.emplace((**maker)());
    } catch (...) {
      maker->reset();
      state->finish(TaskOutcome<T>::panicked(describe_exception(std::current_exception())));
      return;
    }
    maker->reset();
    state->launch(std::move(*task));
  });
  return state;
}

}  // namespace zorvane::detail
