// The one way the binding includes node-addon-api: every source must see the same settings.
// A worker being terminated fails every Node-API call; without this setting node-addon-api
// then aborts the process (rethrowing out of its callback wrapper, or a fatal error while
// building the error), where the right outcome is to let the worker go quietly.
#pragma once

#if defined(SRC_NAPI_H_) && !defined(NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS)
#error "include napi_config.hpp before <napi.h>"
#endif
#ifndef NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#define NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#endif

#include <napi.h>
