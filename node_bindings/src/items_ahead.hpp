// Items sent ahead: an embed or rerank call hands each batch's items to the JS thread as the
// batch arrives, so they become JS values while later batches are still in flight, and its
// settlement only joins them. A runtime thread packs them (numbers and texts moved out of the
// answer into flat arrays); the JS thread builds them (builders.js) into the call's array of
// batches, held by its PendingCall, through the same queue as the settlement and ahead of it.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "napi_config.hpp"

#include "call_value.hpp"
#include "env_state.hpp"
#include "packed_items.hpp"
#include "zorvane/client.hpp"

namespace zorvane::bindings {

// The hollow items, freed on the call's task rather than on the JS thread.
void drop_items_sent_ahead(CoreOpenAIEmbeddingsResponse& response) noexcept;
void drop_items_sent_ahead(CoreRerankResponse& response) noexcept;

// How an embed or rerank call takes its batches: on the call's task, as each batch's answer
// arrives, its items are taken out (the items left in the answer are hollow) and packed, and
// the packed items go to the JS thread once they are worth a trip; the last ones go just before
// the settlement. Used by the call's task only, and only before the call is settled.
class ItemsSentAhead {
 public:
  static constexpr bool kEachBatch = true;
  static constexpr bool kWhereDecoded = false;

  explicit ItemsSentAhead(ItemsOutlet outlet) : outlet_{std::move(outlet)} {}

  Result<Unit> add(CoreOpenAIEmbeddingsResponse& answer, std::size_t batch_index);
  void add(RerankAnswer& answer, std::size_t batch_index);

  // The call's outcome; a successful one sends the last items first. `key` is kept out of the
  // message.
  template <class Response>
  CallOutcome outcome(Result<Response> result, std::string_view key) {
    if (!result) return convert_core_error_to_napi_error(std::move(result).error(), key);
    flush();  // ahead of the settlement
    drop_items_sent_ahead(result.value());
    return CallValue{std::move(result).value()};
  }

 private:
  // Out of memory on the way: the settlement still comes, and reports the missing items.
  void flush() noexcept;

  ItemsOutlet outlet_;
  PackedItems gathered_;
};

// JS thread: builds the items in `packed` and puts each batch's at its place in `batches`.
void place_items_sent_ahead(Napi::Env env, Napi::Array batches, PackedItems packed, EnvData& data);

// JS thread, at the settlement: the items of all `count` batches as one array in batch order.
// Throws when a batch's items never came (out of memory on the way) rather than leave them out.
Napi::Array join_items_sent_ahead(Napi::Env env, Napi::Value batches, std::size_t count,
                                  EnvData& data);

}  // namespace zorvane::bindings
