// Who owns the memory is settled by a small record, never by Node's status alone: a refused
// buffer's finalizer may run at once, later, or never.
#include "external_memory.hpp"

#include <memory>

namespace zorvane::bindings {
namespace {

struct Handed {
  FreeHanded free = nullptr;
  void* context = nullptr;
  bool accepted = false;
  bool finalized = false;  // by a refused buffer's finalizer, before its refusal was known
  bool abandoned = false;  // refused: the finalizer, if it ever runs, frees only this record
};

void finalize(napi_env env, void* data, void* hint) {
  auto* handed = static_cast<Handed*>(hint);
  if (!handed->accepted) {
    if (handed->abandoned)
      delete handed;
    else
      handed->finalized = true;
    return;
  }
  handed->free(env, data, handed->context);
  delete handed;
}

}  // namespace

napi_value hand_to_v8(napi_env env, void* data, std::size_t bytes, FreeHanded free, void* context) {
  auto handed = std::make_unique<Handed>();
  handed->free = free;
  handed->context = context;
  napi_value buffer = nullptr;
  if (napi_create_external_arraybuffer(env, data, bytes, finalize, handed.get(), &buffer) !=
      napi_ok) {
    if (!handed->finalized) handed.release()->abandoned = true;
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
    return nullptr;
  }
  handed.release()->accepted = true;
  return buffer;
}

}  // namespace zorvane::bindings
