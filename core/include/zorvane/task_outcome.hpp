// How a task of the runtime ended. A value type: no executor, safe to move between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "zorvane/errors.hpp"

namespace zorvane {

// A task returned (a value or a ClientError), threw (panicked), or was aborted before it returned.
template <class T>
class TaskOutcome {
 public:
  enum class State { Finished, Panicked, Cancelled };

  TaskOutcome() : state_{State::Cancelled} {}  // channels need a default; it means "aborted"
  static TaskOutcome finished(Result<T> result) { return TaskOutcome{std::move(result)}; }
  static TaskOutcome panicked(std::string description) {
    TaskOutcome o;
    o.state_ = State::Panicked;
    o.panic_ = std::move(description);
    return o;
  }
  static TaskOutcome cancelled() { return TaskOutcome{}; }

  State state() const noexcept { return state_; }
  Result<T>& result() & { return *result_; }
  Result<T>&& result() && { return *std::move(result_); }
  const std::string& panic_description() const noexcept { return panic_; }

 private:
  explicit TaskOutcome(Result<T> result) : state_{State::Finished}, result_{std::move(result)} {}

  State state_;
  std::optional<Result<T>> result_;
  std::string panic_;
};

}  // namespace zorvane
