#include "platform/Limits.h"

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

}  // namespace vantorel::Limits
