// Reading a text list costs two Node-API calls per text (the element, then its UTF-8 written into
// a buffer, which also tells a string from anything else), or, for the texts fed to a call, one:
// a JS helper hands a run of them to a native function as its arguments, for napi_get_element
// alone costs more than writing a 200-character text.
#include "text_feed.hpp"

#include <utility>

#include "env_state.hpp"
#include "errors.hpp"
#include "json_value.hpp"

namespace zorvane::bindings {
namespace {

// Only a text too long for the buffer it is written into is read again at its exact size.
class TextReader {
 public:
  TextReader(napi_env env, napi_value array, const char* name)
      : env_{env}, array_{array}, name_{name} {}

  // Texts [from, to) appended to `into`.
  void read(std::uint32_t from, std::uint32_t to, std::vector<std::string>& into) {
    scratch_.resize(64 * 1024);
    for (std::uint32_t i = from; i < to; ++i) {
      napi_value element = get(i);
      std::size_t written = write(element, i, scratch_.data(), scratch_.size());
      // A write cut short leaves fewer than four bytes of room (the character that did not fit).
      if (scratch_.size() - 1 - written >= 4)
        into.emplace_back(scratch_.data(), written);
      else
        into.push_back(utf8_of(env_, element));
    }
  }

  // The same, straight into `into`'s buffer, a run at a time through the builders' passTexts.
  void read(std::uint32_t from, std::uint32_t to, PackedTexts& into) {
    into.ends.reserve(into.ends.size() + reservable(to - from));
    if (take_.IsEmpty()) {
      take_ = Napi::Function::New(Napi::Env(env_), [this](const Napi::CallbackInfo& info) {
        for (std::size_t k = 0; k < info.Length(); ++k)
          append(info[k], static_cast<std::uint32_t>(run_at_ + k), *run_into_);
      });
    }
    Napi::Function pass = EnvData::of(env_).pass_texts.Value();
    const Napi::Value list(env_, array_);
    for (std::uint32_t at = from; at < to;) {
      const std::uint32_t end = to - at > kRunTexts ? at + kRunTexts : to;
      run_at_ = at;
      run_into_ = &into;
      pass.Call({take_, list, Napi::Number::New(env_, at), Napi::Number::New(env_, end)});
      at = end;
    }
  }

 private:
  static constexpr std::size_t kRoom = 4096;

  // Texts to a run: the arguments of one call, well within what the stack holds.
  static constexpr std::uint32_t kRunTexts = 2048;

  void append(napi_value element, std::uint32_t i, PackedTexts& into) {
    into.reserve_more(kRoom);
    std::size_t room = into.capacity - into.used();
    std::size_t written = write(element, i, into.bytes.get() + into.used(), room);
    if (room - 1 - written < 4) {
      std::size_t exact = 0;
      napi_get_value_string_utf8(env_, element, nullptr, 0, &exact);
      into.reserve_more(exact + 1);
      room = into.capacity - into.used();
      written = write(element, i, into.bytes.get() + into.used(), room);
    }
    into.ends.push_back(into.used() + written);
  }

  napi_value get(std::uint32_t i) {
    napi_value element;
    if (napi_status status = napi_get_element(env_, array_, i, &element); status != napi_ok)
      throw_status_error(env_, status, "Failed to read a text list");
    return element;
  }

  // UTF-8 of the element at `i` into `buffer`, NUL-terminated; throws unless it is a string.
  std::size_t write(napi_value element, std::uint32_t i, char* buffer, std::size_t size) {
    std::size_t written = 0;
    napi_status status = napi_get_value_string_utf8(env_, element, buffer, size, &written);
    if (status == napi_string_expected)
      wrong_type(Napi::Value(env_, element), "napi_string_expected",
                 std::string{name_} + "[" + std::to_string(i) + "]", "a string");
    if (status != napi_ok) throw_status_error(env_, status, "Failed to read a text list");
    return written;
  }

  napi_env env_;
  napi_value array_;
  const char* name_;
  std::vector<char> scratch_;
  Napi::Function take_;  // takes a run's texts, as its arguments, into run_into_
  std::uint32_t run_at_ = 0;
  PackedTexts* run_into_ = nullptr;
};

bool all_strings(Napi::Value array) {
  Napi::Value all = EnvData::of(array.Env()).all_strings.Call({array});
  return all.IsBoolean() && all.As<Napi::Boolean>().Value();
}

void ignore_rejection(Napi::Env env, Napi::Promise promise) noexcept {
  try {
    Napi::Function then = promise.Get("then").As<Napi::Function>();
    Napi::Function nothing = Napi::Function::New(env, [](const Napi::CallbackInfo&) {});
    then.Call(promise, {env.Undefined(), nothing});
  } catch (...) {
  }
}

}  // namespace

void read_texts_into(napi_env env, napi_value array, const char* name, std::uint32_t from,
                     std::uint32_t to, std::vector<std::string>& into) {
  TextReader{env, array, name}.read(from, to, into);
}

void read_texts_into(napi_env env, napi_value array, const char* name, std::uint32_t from,
                     std::uint32_t to, PackedTexts& into) {
  TextReader{env, array, name}.read(from, to, into);
}

TextList read_texts(Napi::Value value, const char* name) {
  if (!value.IsArray()) wrong_type(value, "napi_array_expected", name, "an array of strings");
  TextList list;
  list.name = name;
  napi_get_array_length(value.Env(), value, &list.length);
  if (list.length > 0 && all_strings(value)) {
    list.unread = value;
    return list;
  }
  list.texts.reserve(reservable(list.length));
  TextReader{value.Env(), value, name}.read(0, list.length, list.texts);
  return list;
}

void leave_unread_if_fed(Napi::Env env, TextList& list, std::size_t batch_size,
                         std::optional<std::size_t> max_chars_per_request) {
  if (!list.unread) return;
  if (texts_may_be_fed(batch_size, max_chars_per_request)) {
    list.feed = std::make_shared<TextFeed>(list.length, batch_size);
    return;
  }
  list.texts.reserve(reservable(list.length));
  TextReader{env, list.unread, list.name}.read(0, list.length, list.texts);
  list.unread = nullptr;
}

void feed_texts(Napi::Env env, const UnreadTexts& texts, Napi::Promise promise) {
  if (!texts.feed) return;
  TextReader reader{env, texts.array, texts.name};
  try {
    for (std::uint32_t sent = 0; sent < texts.length;) {
      const auto count = static_cast<std::uint32_t>(texts.feed->next_chunk(sent));
      PackedTexts chunk;
      chunk.reserve_more(std::size_t{count} * 256);
      reader.read(sent, sent + count, chunk);
      texts.feed->send(std::move(chunk));
      sent += count;
    }
  } catch (...) {
    texts.feed->fail();
    // The call is abandoned and its Promise never returned: its rejection is nobody's.
    ignore_rejection(env, promise);
    throw;
  }
}

}  // namespace zorvane::bindings
