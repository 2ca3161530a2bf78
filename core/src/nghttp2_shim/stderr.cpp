// Debian's libnghttp2.a is not position-independent in one place: a debug printer loads
// `stderr` PC-relative, which a shared object cannot resolve. The build renames that one
// reference to this hidden variable, so the add-on can link nghttp2 statically.
#include <cstdio>

extern "C" __attribute__((visibility("hidden"))) FILE* zorvane_nghttp2_stderr = stderr;
