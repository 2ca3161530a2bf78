// Texts read while the call runs: a method's list of texts as read from JS, and its reading into
// the call's TextFeed once the call has started, so the first requests go out while the rest is
// read. JS thread only; the rule for when a list may be fed is the core's texts_may_be_fed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "napi_config.hpp"

#include "zorvane/client.hpp"

namespace zorvane::bindings {

// A list of texts as read from JS: read already, or (a list of strings, checked first by a JS
// loop, which costs a fraction of reading them) left to read into `feed` within this callback.
struct TextList {
  const char* name = "";
  std::uint32_t length = 0;
  std::vector<std::string> texts;
  napi_value unread = nullptr;
  std::shared_ptr<TextFeed> feed;  // set exactly when `unread` is

  bool empty() const noexcept { return length == 0; }
};

// What a started call has left to read: the list's own fields, for its texts and feed are moved
// into the call's task.
struct UnreadTexts {
  const char* name = "";
  std::uint32_t length = 0;
  napi_value array = nullptr;
  std::shared_ptr<TextFeed> feed;
};

// Throws a TypeError (napi_array_expected, or napi_string_expected naming `name[i]`) unless
// `value` is an array of strings. A list of strings is left unread for `leave_unread_if_fed`.
TextList read_texts(Napi::Value value, const char* name);

// Texts [from, to) of `array`, a list of strings named `name` in errors: as strings of their own,
// or packed into `into`'s buffer as a fed call takes them.
void read_texts_into(napi_env env, napi_value array, const char* name, std::uint32_t from,
                     std::uint32_t to, std::vector<std::string>& into);
void read_texts_into(napi_env env, napi_value array, const char* name, std::uint32_t from,
                     std::uint32_t to, PackedTexts& into);

// Once the call's settings are read: leaves the list to be fed when the feed rule allows (and
// makes its feed), else reads it whole now.
void leave_unread_if_fed(Napi::Env env, TextList& list, std::size_t batch_size,
                         std::optional<std::size_t> max_chars_per_request);

inline UnreadTexts unread_texts(const TextList* list) {
  if (!list || !list->unread) return {};
  return {list->name, list->length, list->unread, list->feed};
}

// After the call has started, in the same callback: reads the texts left unread into their feed,
// in the feed's chunks. On failure the feed is failed (the call is abandoned, and `promise`,
// never returned, has its rejection ignored) and the error thrown. Nothing to do without a feed.
void feed_texts(Napi::Env env, const UnreadTexts& texts, Napi::Promise promise);

}  // namespace zorvane::bindings
