// A JS error to be, as plain values: made on any thread, made into a JS Error on the JS thread
// only (errors.hpp).
#pragma once

#include <string>

namespace zorvane::bindings {

// What JS sees as `err.code` and `err.message`.
struct BindingError {
  std::string code;
  std::string message;
};

}  // namespace zorvane::bindings
