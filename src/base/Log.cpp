#include "base/Log.h"

#include <cstdio>
#include <ctime>

namespace vantorel::Log {
namespace {

std::string_view nameOf(Level level) {
  switch (level) {
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
  }
  return "info";
}

}  // namespace

std::string format(Level level, std::string_view line, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(time_point_cast<system_clock::duration>(at));
  const auto millis = duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[40];
  const auto length = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ",
                                    utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                                    utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  std::string out(stamp, static_cast<std::size_t>(length));
  out += nameOf(level);
  out += ' ';
  out += line;
  out += '\n';
  return out;
}

void write(Level level, std::string_view line) {
  const std::string text = format(level, line, std::chrono::system_clock::now());
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace vantorel::Log
