// Items sent ahead: an embed or rerank call hands each batch's items to the JS thread as the
// batch arrives, so they become JS values while later batches are still in flight, and its
// settlement only joins them. A runtime thread packs them (numbers and texts moved out of the
// answer into flat arrays); the JS thread builds them (builders.js) into the call's array of
// batches, held by its PendingCall, through the same queue as the settlement and ahead of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "napi_config.hpp"

#include "zorvane/client.hpp"

namespace zorvane::bindings {

class PendingCall;
struct EnvData;

// The items of some batches of an embed call: every number in one contiguous buffer (handed to
// JS without a copy), the rest in flat arrays.
struct PackedRows {
  std::unique_ptr<std::vector<float>> values;  // the rows, concatenated
  std::vector<std::uint32_t> lengths;          // per item; 0 for Base64 items (never decoded)
  std::vector<double> indices;                 // per item, the low 32 bits
  std::vector<std::string> names;              // distinct `object` texts
  std::vector<std::uint32_t> name_ids;         // per item, into `names`
  std::vector<std::uint32_t> nulls;            // (row, column) of each non-finite value
  std::vector<std::uint32_t> batch_indices;    // the batches carried,
  std::vector<std::uint32_t> batch_counts;     // and how many items of each, in order
};

// The results of some batches of a rerank call, packed the same way.
struct PackedRerank {
  std::vector<double> indices;  // per item, the low 32 bits
  std::vector<double> scores;
  std::string texts;                  // every present text, joined
  std::vector<std::uint32_t> ends;    // UTF-16 end offset of each item's text in `texts`
  std::vector<std::uint8_t> present;  // 1 where the item has a text
  std::vector<std::uint32_t> batch_indices;
  std::vector<std::uint32_t> batch_counts;
};

using PackedItems = std::variant<PackedRows, PackedRerank>;

// The call's task, before the operation starts: sets `args.hooks.on_batch` to send each batch's
// items ahead; the items left in the answer are hollow. Returns what sends the last items gathered:
// the task calls it once the operation has succeeded, before it settles the call.
std::function<void()> send_items_ahead(EmbedArgs& args, const PendingCall& pending);
std::function<void()> send_items_ahead(RerankArgs& args, const PendingCall& pending);

// The hollow items, freed on the call's task rather than on the JS thread.
void drop_items_sent_ahead(CoreOpenAIEmbeddingsResponse& response) noexcept;
void drop_items_sent_ahead(CoreRerankResponse& response) noexcept;

// JS thread: builds the items in `packed` and puts each batch's at its place in `batches`.
void place_items_sent_ahead(Napi::Env env, Napi::Array batches, PackedItems packed, EnvData& data);

// JS thread, at the settlement: the items of all `count` batches as one array in batch order.
// Throws when a batch's items never came (out of memory on the way) rather than leave them out.
Napi::Array join_items_sent_ahead(Napi::Env env, Napi::Value batches, std::size_t count,
                                  EnvData& data);

}  // namespace zorvane::bindings
