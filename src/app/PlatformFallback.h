// Qt ends the process when none of the platforms it was given can start: a missing plugin, a
// display server that refuses the connection. While it lives, a PlatformFallback turns that
// end into a restart of the agent in the console, with one line that says why.
#pragma once

#include <QString>
#include <QtMessageHandler>

#include <vector>

namespace vantorel {

class PlatformFallback {
 public:
  // argv0 is the program name the console run gets.
  explicit PlatformFallback(const char* argv0);
  // Once the platform started: Qt's warnings about the platforms it passed over are shown.
  ~PlatformFallback();
  PlatformFallback(const PlatformFallback&) = delete;
  PlatformFallback& operator=(const PlatformFallback&) = delete;

  // The line shown on the way to the console, naming what Qt reported.
  static QString explanation(const std::vector<QString>& warnings);

 private:
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text);

  struct Held {
    QtMsgType type;
    QString category;
    QString text;
  };
  const char* argv0_;
  QtMessageHandler previous_;
  std::vector<Held> held_;
};

}  // namespace vantorel
