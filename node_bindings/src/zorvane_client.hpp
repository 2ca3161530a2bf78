// The JS class ZorvaneClient: owns one immutable core client, shared with the calls in flight
// so that a call's task keeps the core alive whatever happens to this object meanwhile.
#pragma once

#include <memory>

#include "napi_config.hpp"

#include "zorvane/client.hpp"

namespace zorvane::bindings {

class ZorvaneClient : public Napi::ObjectWrap<ZorvaneClient> {
 public:
  // The class with batchPost, classify, embed, embedVectors and rerank on its prototype
  // (writable, enumerable, configurable).
  static Napi::Function define(Napi::Env env);

  // embedStream's private way in (lib/stream.js), neither a method nor an argument of the class.
  // Called with a client as `this`: embedChunk(input, options, first_index) starts one chunk as
  // embedVectors(input, options) starts a call, its texts named in messages from first_index on;
  // checkOptions(options) throws what embedVectors would throw for them, and starts nothing.
  static Napi::Object stream_entry(Napi::Env env);

  // new ZorvaneClient(base_url, api_key?): throws a conversion error for a wrong type, or the
  // core's construction error (code "InvalidArg" or "GenericFailure").
  explicit ZorvaneClient(const Napi::CallbackInfo& info);

 private:
  // Each returns a Promise, or throws synchronously for a wrong argument type or a `this`
  // that is not a ZorvaneClient.
  static Napi::Value embed(const Napi::CallbackInfo& info);
  static Napi::Value rerank(const Napi::CallbackInfo& info);
  static Napi::Value classify(const Napi::CallbackInfo& info);
  static Napi::Value batch_post(const Napi::CallbackInfo& info);
  static Napi::Value embed_vectors(const Napi::CallbackInfo& info);
  static Napi::Value embed_stream_chunk(const Napi::CallbackInfo& info);
  static Napi::Value check_stream_options(const Napi::CallbackInfo& info);
  static Napi::Value make_stream_pacing(const Napi::CallbackInfo& info);
  static Napi::Value stream_concurrency(const Napi::CallbackInfo& info);

  template <class Call>
  static Napi::Value start(const Napi::CallbackInfo& info, Call (*read)(const Napi::CallbackInfo&));

  void construct(const Napi::CallbackInfo& info);
  static ZorvaneClient& unwrap(const Napi::CallbackInfo& info);

  std::shared_ptr<const ZorvaneClientCore> core_;
};

}  // namespace zorvane::bindings
