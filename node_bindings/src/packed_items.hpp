// The items of some batches of an embed or rerank call as a runtime thread packs them for the JS
// thread (items_ahead.hpp): numbers and texts moved out of the answer into flat arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zorvane::bindings {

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

}  // namespace zorvane::bindings
