// A fresh VANTOREL_HOME for one test, removed afterwards with everything in it.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vantorel::test {

class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/vantorel-home-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    root_ = made ? made : "/tmp";
    if (const char* old = std::getenv("VANTOREL_HOME")) previous_ = old;
    // A directory that does not exist yet, so that its creation is part of what is tested.
    dir_ = root_ + "/data";
    setenv("VANTOREL_HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (previous_)
      setenv("VANTOREL_HOME", previous_->c_str(), 1);
    else
      unsetenv("VANTOREL_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }
  std::string file() const { return dir_ + "/pairings.json"; }

  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces pairings.json by rename, as every writer of it does.
  void write(const std::string& text) const {
    std::filesystem::create_directories(dir_);
    const std::string temp = file() + ".test";
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(::rename(temp.c_str(), file().c_str()), 0) << file();
  }

 private:
  std::string root_;
  std::string dir_;
  std::optional<std::string> previous_;
};

}  // namespace vantorel::test
