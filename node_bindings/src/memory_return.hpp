// Native memory that calls freed goes back to the system once calls pause, and now and then
// while they keep coming. glibc serves large blocks (request bodies carrying a long query,
// large answers) from its per-thread arenas once it has seen blocks that large freed, and
// keeps what they free: without this, RSS grows from call to call by hundreds of megabytes.
// The process's malloc settings are left as they are.
#pragma once

namespace zorvane::bindings {

// Any thread; every call_began is followed by one call_ended.
void call_began() noexcept;
void call_ended() noexcept;

// Marks one call in flight for as long as it lives.
struct CallInFlight {
  CallInFlight() noexcept { call_began(); }
  ~CallInFlight() { call_ended(); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;
};

}  // namespace zorvane::bindings
