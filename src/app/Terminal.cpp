#include "app/Terminal.h"

#include "app/Prompts.h"
#include "platform/TerminalEmulator.h"

#include <QUuid>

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
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(base, ec);
  if (fs::create_directory(dir, ec)) {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    written().push_back(dir);
  }

  std::string temporary = path + ".tmp";
  ec.clear();
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << head(dir) << script << kTail;
    out.close();
    if (!out) ec = std::make_error_code(std::errc::io_error);
    if (!ec) fs::rename(temporary, path, ec);
    if (ec) fs::remove(temporary, ec);
  }
  using fs::perms;
  fs::permissions(path,
                  perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                      perms::others_exec,
                  fs::perm_options::replace, ec);
  return path;
}

Launch run(const std::string& script) {
  std::string path = write(script);
  bool opened = TerminalEmulator::open(path);
  return {path, opened};
}

}  // namespace vantorel::Terminal
