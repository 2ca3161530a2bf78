// Every message crosses threads through one thread-safe function per env. The env may be torn
// down (worker exit) while calls are in flight: EnvState's flag, checked under its mutex, and
// the function's finalizer make a late message a no-op instead of a use-after-free.
#include "env_state.hpp"

namespace zorvane::bindings {

std::shared_ptr<EnvState> EnvState::create(Napi::Env env, Deliver deliver) {
  auto state = std::make_shared<EnvState>();
  state->deliver_ = deliver;
  // The finalizer holds its own share: it may run after the instance data is gone.
  auto keep = std::make_unique<std::shared_ptr<EnvState>>(state);
  state->message_fn_ = MessageFn::New(env, "zorvane settlement", 0, 1, state.get(),
                                      &EnvState::on_message_fn_finalized, keep.get());
  keep.release();
  state->message_fn_.Unref(env);
  state->alive_ = true;
  return state;
}

void EnvState::on_message_fn_finalized(Napi::Env, std::shared_ptr<EnvState>* self, EnvState*) {
  std::unique_ptr<std::shared_ptr<EnvState>> keep{self};
  // Node may finalize the function itself during teardown, before or after our cleanup hook.
  std::lock_guard lock{(*keep)->mutex_};
  (*keep)->alive_ = false;
}

bool EnvState::post(EnvMessage message) noexcept {
  std::unique_ptr<EnvMessage> boxed;
  try {
    boxed = std::make_unique<EnvMessage>(std::move(message));
  } catch (...) {
    return false;
  }
  bool queued = false;
  {
    std::lock_guard lock{mutex_};
    queued = alive_ && message_fn_.NonBlockingCall(boxed.get()) == napi_ok;
  }
  // A message not queued is freed outside the lock: a matrix in it gives its notice back here.
  if (queued) boxed.release();
  return queued;
}

void EnvState::on_js_thread(Napi::Env env, Napi::Function, EnvState* state, EnvMessage* raw) {
  std::unique_ptr<EnvMessage> message{raw};  // freed on every path, a torn-down env included
  if (env == nullptr) return;
  state->deliver_(env, *state, std::move(*message));
}

void EnvState::call_started(Napi::Env env) {
  if (pending_calls_++ == 0) message_fn_.Ref(env);
}

void EnvState::call_settled(Napi::Env env) {
  if (--pending_calls_ == 0) message_fn_.Unref(env);
}

void EnvState::tear_down() {
  std::lock_guard lock{mutex_};
  if (!alive_) return;
  alive_ = false;
  // Queued messages come back through on_js_thread with a null env and are freed.
  message_fn_.Abort();
}

void ItemsOutlet::post(PackedItems items) const noexcept {
  if (env_ && batches_ref_) env_->post(ItemsAhead{batches_ref_, std::move(items)});
}

void ProgressSink::post(const Progress& progress) noexcept {
  // Out of memory: one report fewer.
  if (env_ && extras_ref_) env_->post(ProgressReport{extras_ref_, progress});
}

void MemoryNotice::post(std::int64_t bytes) const noexcept {
  // Out of memory: V8 learns of the matrix when JS takes it.
  if (env_) env_->post(MemoryChange{bytes});
}

}  // namespace zorvane::bindings
