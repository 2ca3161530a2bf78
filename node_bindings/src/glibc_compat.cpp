// The shipped add-on is built against glibc 2.31 with GCC 12's static libstdc++, which was
// compiled against a newer glibc and takes two of its symbols from it. Defined here (hidden,
// like everything of the add-on's), the add-on needs neither from the system; built against
// a glibc that has them, this file is empty.
#include <cstddef>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)

#if !__GLIBC_PREREQ(2, 32)
// libstdc++ skips its atomic reference counts while glibc says the process has one thread.
// Node always runs several, so never saying so changes nothing.
extern "C" {
char __libc_single_threaded = 0;
}
#endif

#if !__GLIBC_PREREQ(2, 36)
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// std::random_device's source where the processor has no RDRAND (and on arm64).
extern "C" std::uint32_t arc4random() {
  std::uint32_t value = 0;
  for (;;) {
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno != EINTR) break;
  }
  std::abort();  // as glibc's own arc4random does when the kernel gives no randomness
}
#endif
#endif
