#include "platform/linux/AutostartEntry.h"

#include "platform/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace vantorel::LoginItem {
namespace {

// The name versions before 0.2 gave the entry: read as theirs, removed when ours is written.
constexpr const char* kOldEntryName = "vantorel.desktop";

std::string configHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config";
}

std::string autostartDir() {
  return configHome() + "/autostart";
}

std::string oldEntryPath() {
  return autostartDir() + "/" + kOldEntryName;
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

// Where a bare program name leads on searchPath, as execvp would find it.
std::optional<std::string> lookUp(const std::string& name, const std::string& searchPath) {
  for (std::size_t from = 0; from <= searchPath.size();) {
    std::size_t end = searchPath.find(':', from);
    if (end == std::string::npos) end = searchPath.size();
    std::string dir = searchPath.substr(from, end - from);
    if (!dir.empty() && isExecutableFile(dir + "/" + name)) return dir + "/" + name;
    from = end + 1;
  }
  return std::nullopt;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// A desktop entry's string value with its escapes (\s, \n, \t, \r and \\) undone.
std::string unescaped(std::string_view value) {
  constexpr std::string_view kEscapes = "sntr\\", kMeanings = " \n\t\r\\";
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::size_t escape = i + 1 < value.size() ? kEscapes.find(value[i + 1]) : std::string::npos;
    if (value[i] == '\\' && escape != std::string::npos) {
      out += kMeanings[escape];
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

// The first argument of an Exec value: the desktop entry's string escapes undone, then its
// quoting. None when the value is empty or a quote is left open.
std::optional<std::string> programOf(std::string_view exec) {
  std::string value = unescaped(exec);
  std::size_t at = value.find_first_not_of(' ');
  if (at == std::string::npos) return std::nullopt;
  std::string program;
  if (value[at] == '"') {
    for (++at; at < value.size() && value[at] != '"'; ++at) {
      if (value[at] == '\\' && at + 1 < value.size()) ++at;
      program += value[at];
    }
    if (at == value.size()) return std::nullopt;
  } else {
    program = value.substr(at, value.find(' ', at) - at);
  }
  // Outside a field code, a percent sign is written twice.
  for (std::size_t p = program.find("%%"); p != std::string::npos; p = program.find("%%", p + 1))
    program.erase(p, 1);
  return program;
}

// A program named by an entry: a bare name is looked up on searchPath, a path must be absolute.
bool runnable(const std::string& program, const std::string& searchPath) {
  if (program.empty()) return false;
  if (program.find('/') == std::string::npos) return lookUp(program, searchPath).has_value();
  return program.front() == '/' && isExecutableFile(program);
}

// text as a desktop entry's string value.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// Whether the entry at path would start something at login.
bool startsAtLogin(const std::string& path, const std::string& searchPath) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bool inMainGroup = false;
  bool hidden = false;
  bool gnomeDisabled = false;
  std::optional<std::string> exec;
  std::optional<std::string> tryExec;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMainGroup = line.starts_with("[Desktop Entry]");
      continue;
    }
    std::size_t equals = line.find('=');
    if (!inMainGroup || equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::size_t valueAt = line.find_first_not_of(' ', equals + 1);
    std::string value = valueAt == std::string::npos ? "" : line.substr(valueAt);
    if (key == "Hidden") hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") gnomeDisabled = value == "false";
    if (key == "Exec") exec = value;
    if (key == "TryExec") tryExec = unescaped(value);
  }
  if (hidden || gnomeDisabled || !exec) return false;
  // As the session reads it: an entry whose TryExec program is missing is skipped.
  if (tryExec && !runnable(*tryExec, searchPath)) return false;
  auto program = programOf(*exec);
  return program && runnable(*program, searchPath);
}

// A name that an Exec value may hold without quotes.
bool plainName(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+';
  });
}

// A path in a comment line: nothing in it may end the line.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) out += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
  return out;
}

std::optional<std::string> writeEntry(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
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

std::optional<std::string> removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return describe("Couldn't remove", path, errno);
  return std::nullopt;
}

}  // namespace

std::string entryPath() {
  return autostartDir() + "/" VANTOREL_APP_ID ".desktop";
}

bool enabled() {
  return enabledWith(kStandardPath);
}

bool enabledWith(const std::string& searchPath) {
  return startsAtLogin(entryPath(), searchPath) || startsAtLogin(oldEntryPath(), searchPath);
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

std::optional<std::string> enable(const std::string& program, const std::string& searchPath) {
  std::string name = program.substr(program.rfind('/') + 1);
  auto found = lookUp(name, searchPath);
  bool installed = found && sameFile(*found, program);

  std::string exec = execValue(program);
  if (installed) exec = plainName(name) ? name : execValue(name);

  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vantorel\n"
      "Comment=Let web pages on this computer use Claude Code\n";
  // A copy outside the standard PATH is usually in a build folder, which goes away; the tick
  // in the menu turns off then, and this line tells whoever reads the entry why.
  if (!installed)
    entry += "# Starts " + printable(program) + ", which is not the " + printable(name) +
             " on the standard PATH (a build folder?): this entry stops working when that file "
             "is moved or deleted.\n";
  // Once the program is removed (apt remove), sessions skip the entry rather than fail to
  // start it.
  entry += "TryExec=" + escaped(installed ? name : program) + "\n";
  entry += "Exec=" + exec + "\nIcon=" VANTOREL_APP_ID "\nTerminal=false\n";
  entry += "X-GNOME-Autostart-enabled=true\n";

  if (auto error = makeDirectories(autostartDir())) return error;
  if (auto error = writeEntry(entryPath(), entry)) return error;
  // Left in place, the old entry would start a second copy.
  return removeEntry(oldEntryPath());
}

std::optional<std::string> setEnabled(bool on) {
  if (!on) {
    if (auto error = removeEntry(entryPath())) return error;
    return removeEntry(oldEntryPath());
  }
  auto program = runningExecutable();
  if (!program) return "Couldn't find the path of the running program.";
  return enable(*program, kStandardPath);
}

}  // namespace vantorel::LoginItem
