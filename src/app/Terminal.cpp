#include "app/Terminal.h"

#include "app/Prompts.h"
#include "platform/TerminalEmulator.h"

#include <QUuid>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace vantorel::Terminal {
namespace {

// The script's folder goes as soon as it starts (bash reads on from the open file).
std::string head(const std::string& dir) {
  return "#!/bin/bash\nrm -rf -- " + shellQuote(dir) + "\nclear\n";
}
constexpr const char* kTail = "\necho\nread -r -p \"Press Return to close\"\n";

std::string temporaryDirectory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

// The folders written by this process; whatever is left of them goes at Quit.
std::vector<std::string>& written() {
  static std::vector<std::string> dirs;
  return dirs;
}

}  // namespace

void removeUnrun() {
  std::error_code ec;
  for (const std::string& dir : written()) std::filesystem::remove_all(dir, ec);
  written().clear();
}

std::string write(const std::string& script, const std::string& tmpDir) {
  std::string base = tmpDir.empty() ? temporaryDirectory() : tmpDir;
  std::string uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
  std::string dir = base + "/vantorel-" + uuid;
  std::string path = dir + "/" + kScriptName;

  // Each failure below is ignored on purpose: the caller polls for the outcome regardless.
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);
    written().push_back(dir);
  }

  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << head(dir) << script << kTail;
    out.close();
    if (!out || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

Launch run(const std::string& script) {
  std::string path = write(script);
  bool opened = TerminalEmulator::open(path);
  return {path, opened};
}

}  // namespace vantorel::Terminal
