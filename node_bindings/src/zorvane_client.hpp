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
  // Called with a client as `this`: gate(options, window) makes a stream's gate, which lets that
  // many chunks run at once (under 'auto', as many as the stream's one limiter allows), in the
  // order they were started, and holds the stream's pacing; embedWindow(input, options,
  // first_index, chunk_texts, on_progress, gate) starts a call per chunk_texts texts of input as
  // embedVectors(chunk, options) starts one, its texts named in messages from its place in the
  // stream on, each waiting its turn at the gate, and returns [Promises, abort]: abort(i) resets
  // chunk i; concurrency(gate) is the limiter's count now, or null; checkOptions(options) throws
  // what embedVectors would throw for them, and starts nothing.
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
  static Napi::Value embed_stream_window(const Napi::CallbackInfo& info);
  static Napi::Value stream_gate(const Napi::CallbackInfo& info);
  static Napi::Value check_stream_options(const Napi::CallbackInfo& info);
  static Napi::Value stream_concurrency(const Napi::CallbackInfo& info);

  template <class Call>
  static Napi::Value start(const Napi::CallbackInfo& info, Call (*read)(const Napi::CallbackInfo&));

  void construct(const Napi::CallbackInfo& info);
  static ZorvaneClient& unwrap(const Napi::CallbackInfo& info);

  std::shared_ptr<const ZorvaneClientCore> core_;
};

}  // namespace zorvane::bindings
