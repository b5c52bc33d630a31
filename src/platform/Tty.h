// A terminal opened by its path to ask the person at it: never made the process's controlling
// terminal, read without waiting (the caller learns from its event loop when there is input),
// closed with the object. On any system what was typed before discardTyped() is never read.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

class Tty {
 public:
  // Whether the terminal at path can be opened now.
  static bool available(const std::string& path);

  explicit Tty(const std::string& path);
  ~Tty();
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // For the caller's event loop to watch for input.
  int descriptor() const { return fd_; }

  // Drops what was typed and not yet read, including a line still being typed.
  void discardTyped();

  enum class Read { bytes, nothingYet, ended };  // ended: end of input, or the terminal hung up
  Read read(std::string& into);

  // Writes all of text; a terminal that stops taking it loses the rest.
  void write(std::string_view text);

 private:
  int fd_ = -1;
};

}  // namespace vantorel
