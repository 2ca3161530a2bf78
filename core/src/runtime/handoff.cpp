// Work handed between shards: gathered per destination during a burst, sent once it has run.
#include "zorvane/detail/handoff.hpp"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "outbox.hpp"

namespace zorvane::detail {

namespace {
thread_local Outbox* t_outbox = nullptr;  // null on threads that are not shards

// The io_context behind `executor`, or null when it is not one's.
asio::io_context* context_of(const Executor& executor) noexcept {
  const auto* io_executor = executor.target<asio::io_context::executor_type>();
  return io_executor ? &io_executor->context() : nullptr;
}

}  // namespace

void enter_shard(Outbox* outbox) noexcept { t_outbox = outbox; }

asio::io_context* current_shard() noexcept { return t_outbox ? t_outbox->home : nullptr; }

bool runs_here(const Executor& executor) noexcept {
  return t_outbox && context_of(executor) == t_outbox->home;
}

void post_across(const Executor& target, Deferred fn) {
  asio::io_context* destination = context_of(target);
  Outbox* outbox = t_outbox;
  if (!outbox || !destination || destination == outbox->home) {
    asio::post(target, std::move(fn));
    return;
  }
  std::vector<Deferred>& items = outbox->pending_for(destination);
  items.push_back(std::move(fn));
  if (items.size() == 1)
    asio::post(outbox->home->get_executor(), [outbox, destination] { outbox->send(destination); });
}

}  // namespace zorvane::detail
