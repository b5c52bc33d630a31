#include "platform/Limits.h"

#include <malloc.h>
#include <sys/resource.h>

namespace vantorel::Limits {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Nothing here uses select(), so descriptors past 1024 are safe to hold.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // unchanged on failure: the agent runs as before
  }
}

void returnLargeBlocks() {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock));  // fixed from then on
#endif
}

void returnFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace vantorel::Limits
