#include "platform/SystemLog.h"

#include <syslog.h>

namespace vantorel::SystemLog {

void write(const std::string& line) {
  ::openlog("vantorel", LOG_PID, LOG_USER);
  ::syslog(LOG_WARNING, "%s", line.c_str());
}

}  // namespace vantorel::SystemLog
