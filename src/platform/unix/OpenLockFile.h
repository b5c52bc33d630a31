// Opening a lock file the way every Unix layer's FileLock does. Private to src/platform.
#pragma once

#include "platform/FileLock.h"

namespace vantorel::lock_file {

// The open descriptor; otherwise -1 with outcome and error set.
int open(const std::string& path, mode_t mode, FileLock::Outcome& outcome, int& error);

}  // namespace vantorel::lock_file
