// A text in a file that only this user can read, for as long as the object lives: the file
// (0600) is the only entry of a fresh folder (0700) under the system's temporary folder
// ($TMPDIR, else /tmp), a file system in memory on most machines, so the text never reaches a
// disk, and what a killed agent leaves goes at the next boot. On any system both are removed
// when the object goes.
#pragma once

#include <string>

namespace vantorel {

class PrivateFile {
 public:
  // Throws std::runtime_error, naming what (for a person) and what failed, when the file
  // cannot be made; nothing is left behind then.
  PrivateFile(const std::string& what, const std::string& name, const std::string& text);
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  [[noreturn]] void fail(const char* step);
  void remove();

  std::string what_, dir_, path_;
};

}  // namespace vantorel
