// Reading a text list costs two Node-API calls per text (the element, then its UTF-8 written into
// a buffer, which also tells a string from anything else), or, for a run of them fed to a call,
// two per run: a JS loop joins the run and notes where each text ends, then one write takes the
// joined text's UTF-8. napi_get_element alone costs more than writing a 200-character text.
#include "text_feed.hpp"

#include <cstring>
#include <utility>

#include "env_state.hpp"
#include "errors.hpp"
#include "json_value.hpp"

namespace zorvane::bindings {
namespace {

bool is_ascii(const char* bytes, std::size_t size) noexcept {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    high |= word;
  }
  for (; i < size; ++i) high |= static_cast<unsigned char>(bytes[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

bool is_lead(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trail(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-8 of the UTF-16 units [from, to) as V8 writes a string's: a surrogate without its partner
// within the run becomes U+FFFD. The bytes it takes; written to `out` when kWrite.
template <bool kWrite>
std::size_t encode_run(const char16_t* units, std::size_t from, std::size_t to, char* out) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) {
    std::uint32_t c = units[i];
    if (c < 0x80) {
      if constexpr (kWrite) out[n] = static_cast<char>(c);
      n += 1;
    } else if (c < 0x800) {
      if constexpr (kWrite) {
        out[n] = static_cast<char>(0xC0 | (c >> 6));
        out[n + 1] = static_cast<char>(0x80 | (c & 0x3F));
      }
      n += 2;
    } else if (is_lead(units[i]) && i + 1 < to && is_trail(units[i + 1])) {
      if constexpr (kWrite) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        out[n] = static_cast<char>(0xF0 | (c >> 18));
        out[n + 1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out[n + 2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[n + 3] = static_cast<char>(0x80 | (c & 0x3F));
      }
      ++i;
      n += 4;
    } else {
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
      if constexpr (kWrite) {
        out[n] = static_cast<char>(0xE0 | (c >> 12));
        out[n + 1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[n + 2] = static_cast<char>(0x80 | (c & 0x3F));
      }
      n += 3;
    }
  }
  return n;
}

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

  // The same, straight into `into`'s buffer.
  void read(std::uint32_t from, std::uint32_t to, PackedTexts& into) {
    into.ends.reserve(into.ends.size() + reservable(to - from));
    read_joined(from, to, into);
  }

 private:
  static constexpr std::size_t kRoom = 4096;

  void read_each(std::uint32_t from, std::uint32_t to, PackedTexts& into) {
    for (std::uint32_t i = from; i < to; ++i) {
      napi_value element = get(i);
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
  }

  // Joined by the builders' joinTexts a run at a time, until it declines a text: that one and the
  // rest are read one by one, which refuses a text that is not a string.
  void read_joined(std::uint32_t from, std::uint32_t to, PackedTexts& into) {
    if (from == to) return;
    if (to - from + 1 > ends_size_) make_ends(to - from + 1);
    napi_value global = nullptr;
    check(napi_get_global(env_, &global));
    napi_value join = EnvData::of(env_).join_texts.Value();
    napi_value end = number(to);
    for (std::uint32_t at = from; at < to;) {
      napi_value args[] = {array_, number(at), end, ends_};
      napi_value joined = nullptr;
      check(napi_call_function(env_, global, join, 4, args, &joined));
      napi_valuetype type = napi_undefined;
      check(napi_typeof(env_, joined, &type));
      if (type != napi_string) return read_each(at, to, into);
      const std::uint32_t count = ends_data_[0];
      append_run(joined, ends_data_ + 1, count, into);
      at += count;
    }
  }

  // `count` texts, whose UTF-16 ends in `joined` are `ends`, appended to `into`.
  void append_run(napi_value joined, const std::uint32_t* ends, std::uint32_t count,
                  PackedTexts& into) {
    const std::size_t units = ends[count - 1];
    const std::size_t base = into.used();
    into.reserve_more(units + 1);
    std::size_t written = 0;
    check(napi_get_value_string_utf8(env_, joined, into.bytes.get() + base, units + 1, &written));
    // As many ASCII bytes as units: the whole run, one byte per unit.
    if (written == units && is_ascii(into.bytes.get() + base, written)) {
      for (std::uint32_t k = 0; k < count; ++k) into.ends.push_back(base + ends[k]);
      return;
    }
    // Encoded text by text: V8 would pair a lone surrogate ending one text with one opening the
    // next, where each text's own UTF-8 has U+FFFD for both.
    utf16_.resize(units + 1);
    std::size_t copied = 0;
    check(napi_get_value_string_utf16(env_, joined, utf16_.data(), units + 1, &copied));
    std::size_t bytes = 0;
    for (std::uint32_t k = 0, start = 0; k < count; start = ends[k++])
      bytes += encode_run<false>(utf16_.data(), start, ends[k], nullptr);
    into.reserve_more(bytes + 1);
    std::size_t at = base;
    for (std::uint32_t k = 0, start = 0; k < count; start = ends[k++]) {
      at += encode_run<true>(utf16_.data(), start, ends[k], into.bytes.get() + at);
      into.ends.push_back(at);
    }
  }

  void make_ends(std::uint32_t count) {
    napi_value buffer = nullptr;
    void* data = nullptr;
    check(
        napi_create_arraybuffer(env_, std::size_t{count} * sizeof(std::uint32_t), &data, &buffer));
    check(napi_create_typedarray(env_, napi_uint32_array, count, buffer, 0, &ends_));
    ends_data_ = static_cast<const std::uint32_t*>(data);
    ends_size_ = count;
  }

  napi_value number(std::uint32_t value) {
    napi_value out = nullptr;
    check(napi_create_uint32(env_, value, &out));
    return out;
  }

  void check(napi_status status) {
    if (status != napi_ok) throw_status_error(env_, status, "Failed to read a text list");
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
  napi_value ends_ = nullptr;  // a Uint32Array of ends_size_ elements, for joinTexts to fill
  const std::uint32_t* ends_data_ = nullptr;
  std::uint32_t ends_size_ = 0;
  std::vector<char16_t> utf16_;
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
