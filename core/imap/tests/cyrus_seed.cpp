// Loaded into the test Cyrus's processes (LD_PRELOAD). Each process seeds rand() with the time
// in seconds, and mailbox ids come from rand(): two processes that create a mailbox in the same
// second give both the same id, and the two mailboxes then share one store (a user's INBOX
// showed another user's mail). The seed given is mixed with the process id and the nanoseconds.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

extern "C" void srand(unsigned seed) {
  using Srand = void (*)(unsigned);
  static const auto real = reinterpret_cast<Srand>(dlsym(RTLD_NEXT, "srand"));
  timespec now{};
  // Entropy, not a date.
  clock_gettime(CLOCK_REALTIME, &now);
  if (real) real(seed ^ static_cast<unsigned>(now.tv_nsec) ^ (static_cast<unsigned>(getpid()) << 16));
}
