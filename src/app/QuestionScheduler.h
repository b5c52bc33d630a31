// Puts the pairing questions to the user one at a time: each at least the answer delay after
// the previous one ended, none that its page has withdrawn. Lives on the Qt main thread.
#pragma once

#include "app/Prompts.h"
#include "server/ApprovalReply.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace vantorel {

class QuestionScheduler : public QObject {
 public:
  // Called on any thread when a question's reply is withdrawn; it must bring the number back to
  // withdraw() on the main thread, for as long as the scheduler exists.
  using WithdrawLater = std::function<void(std::uint64_t question)>;

  QuestionScheduler(std::shared_ptr<Prompts> prompts, std::chrono::milliseconds answerDelay,
                    WithdrawLater withdrawLater, QObject* parent = nullptr);
  ~QuestionScheduler() override;

  // Puts the question now, or once those before it ended and the delay has passed; reply gets
  // true only for "Allow".
  void ask(const QString& appName, const QString& origin, ApprovalReply reply);
  // A question whose reply was withdrawn is not put, or is taken back: its dialog closes, the
  // terminal says so.
  void withdraw(std::uint64_t question);

 private:
  class QuestionEnd;

  struct Question {
    QString appName;
    QString origin;
    ApprovalReply reply;
    std::uint64_t id;
  };

  void askNext();
  void ended(std::uint64_t id);

  std::shared_ptr<Prompts> prompts_;
  std::chrono::milliseconds answerDelay_;
  WithdrawLater withdrawLater_;
  std::deque<Question> questions_;  // waiting their turn
  // The question shown now (0: none) and its context; deleting the context takes it back.
  // Replies are withdrawn on other threads, so they name a question by its number.
  std::uint64_t openQuestion_ = 0;
  QObject* openContext_ = nullptr;
  std::uint64_t lastQuestion_ = 0;
  bool waits_ = false;  // a timer will ask the next question
  std::chrono::steady_clock::time_point nextAt_;
};

}  // namespace vantorel
