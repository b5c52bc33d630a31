#include "platform/LoginItem.h"

#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vantorel::LoginItem {
namespace {

std::string configHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

std::string autostartDir() {
  return configHome() + "/autostart";
}

std::string describe(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// Creates path and its missing parents.
std::optional<std::string> makeDirectories(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
      return describe("Couldn't create", part, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return describe("Couldn't create", path, errno);
  if (!S_ISDIR(st.st_mode)) return describe("Couldn't create", path, ENOTDIR);
  return std::nullopt;
}

std::optional<std::string> runningExecutable() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

struct Switches {
  bool hidden = false;
  bool gnomeDisabled = false;
};

int onEntry(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<Switches*>(user);
  if (std::strcmp(section, "Desktop Entry") != 0) return 1;
  if (std::strcmp(name, "Hidden") == 0) s->hidden = std::strcmp(value, "true") == 0;
  if (std::strcmp(name, "X-GNOME-Autostart-enabled") == 0)
    s->gnomeDisabled = std::strcmp(value, "false") == 0;
  return 1;
}

}  // namespace

std::string entryPath() {
  return autostartDir() + "/vantorel.desktop";
}

bool enabled() {
  Switches s;
  // A parse error still leaves what was read; only a missing or unreadable file is "off".
  if (ini_parse(entryPath().c_str(), onEntry, &s) < 0) return false;
  return !s.hidden && !s.gnomeDisabled;
}

std::string execValue(const std::string& program) {
  // Quoted argument first (", `, $ and \ escaped), then the string-level escapes of the
  // desktop entry format, where a backslash is written twice and % starts a field code.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

std::optional<std::string> setEnabled(bool on) {
  std::string path = entryPath();
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return describe("Couldn't remove", path, errno);
    return std::nullopt;
  }
  auto program = runningExecutable();
  if (!program) return "Couldn't find the path of the running program.";
  if (auto error = makeDirectories(autostartDir())) return error;

  std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Vantorel\n"
           "Comment=Lets web pages on this computer use Claude Code\n"
           "Exec="
        << execValue(*program)
        << "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    out.close();
    if (!out) {
      int error = errno;
      ::unlink(temporary.c_str());
      return describe("Couldn't write", temporary, error ? error : EIO);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return describe("Couldn't write", path, error);
  }
  return std::nullopt;
}

}  // namespace vantorel::LoginItem
