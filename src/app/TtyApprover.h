// Asks the approval question on the controlling terminal, for the console front end. Reading
// never blocks the event loop: the terminal is watched with a socket notifier.
#pragma once

#include "app/Approval.h"
#include "platform/Tty.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace vantorel {

class TtyApprover : public QObject {
 public:
  static constexpr const char* kPrompt = "Allow? [y/N] ";
  static constexpr const char* kWithdrawn = "Withdrawn: the page closed its request.";

  // Written when what was typed within answerDelay of the question was thrown away.
  static constexpr const char* kTooSoon = "Typed too soon, so ignored. Answer again: ";

  explicit TtyApprover(QString ttyPath = QStringLiteral("/dev/tty"),
                       std::chrono::milliseconds timeout = Approval::kTimeout,
                       std::chrono::milliseconds answerDelay = Approval::kAnswerDelay);
  ~TtyApprover() override;

  // Whether ttyPath opens now: a process without a controlling terminal has nowhere to ask.
  static bool terminalAvailable(const QString& ttyPath);

  // Writes message, informative and kPrompt to the terminal and answers true only for "y" or
  // "yes" in any case. Whatever is typed within answerDelay of the question is thrown away.
  // End of input, anything else, the timeout or no terminal at all answer false. Questions
  // asked while one is open wait their turn. If context goes away first the question is
  // withdrawn: dropped while it waits, or ended on the terminal with kWithdrawn, and its answer
  // is dropped.
  void ask(const QString& message, const QString& informative, QObject* context,
           std::function<void(bool)> answer);

 private:
  struct Question {
    QString message;
    QString informative;
    QPointer<QObject> context;
    std::function<void(bool)> answer;
  };

  void askNext();
  void onReadable();
  void arm();
  void finish(bool allowed, bool endLine);
  void dropWithdrawn();
  Question stopAsking();
  void writeAll(const QByteArray& text);

  QString ttyPath_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds answerDelay_;
  std::deque<Question> waiting_;
  bool asking_ = false;
  std::optional<Tty> tty_;  // while asking
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer timer_;
  QTimer armTimer_;
  bool armed_ = false;    // what is typed now counts
  bool ignored_ = false;  // something typed before that was thrown away
  QByteArray typed_;
};

}  // namespace vantorel
