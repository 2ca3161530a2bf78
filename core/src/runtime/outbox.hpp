// A shard's outbox: what its thread gathers for other shards during one burst of handlers, sent
// as one handler per destination (see post_across). Private to the runtime.
#pragma once

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "zorvane/detail/handoff.hpp"

namespace zorvane::detail {

// What a shard's thread has gathered for other shards in its current burst of handlers. Owned by
// its shard, so what is still in it when the runtime stops is never run or destroyed.
struct Outbox {
  asio::io_context* home = nullptr;
  std::vector<std::pair<asio::io_context*, std::vector<Deferred>>> pending;

  std::vector<Deferred>& pending_for(asio::io_context* destination) {
    for (auto& [where, items] : pending)
      if (where == destination) return items;
    return pending.emplace_back(destination, std::vector<Deferred>{}).second;
  }

  void send(asio::io_context* destination) {
    std::vector<Deferred> items;
    items.swap(pending_for(destination));
    asio::post(destination->get_executor(), [items = std::move(items)]() mutable {
      for (Deferred& item : items) {
        try {
          item();
        } catch (...) {  // as a lone handler's would be: dropped, and the rest still run
        }
      }
    });
  }
};

// Makes the calling thread the one that runs `outbox`'s shard, for post_across and runs_here.
void enter_shard(Outbox* outbox) noexcept;

}  // namespace zorvane::detail
