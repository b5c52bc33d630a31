// How AppState puts its questions to the user: dialogs on a desktop, the terminal without one.
#pragma once

#include "app/Approval.h"
#include "app/MessageBox.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantorel {

class TtyApprover;

class Prompts {
 public:
  virtual ~Prompts() = default;

  // Calls answer once with true only when the user allowed it; an answer dropped because
  // context went away counts as a refusal with the caller.
  virtual void askApproval(const QString& appName, const QString& origin, QObject* context,
                           std::function<void(bool)> answer) = 0;

  // Calls accepted when the user chose the alert's first button.
  virtual void confirm(const Alert& alert, QObject* context, std::function<void()> accepted) = 0;

  // Tells the user that something they asked for failed; nothing to answer.
  virtual void report(const Alert& alert, QObject* context) = 0;

  // A start-up offer to fix something. fix carries it out and returns the script it wrote;
  // consoleLine, with %1 standing for that script, tells a console user how to run it.
  using Fix = std::function<std::optional<std::string>()>;
  virtual void offer(const Alert& alert, const QString& consoleLine, QObject* context, Fix fix) = 0;
};

// Dialogs through MessageBox.
class DialogPrompts : public Prompts {
 public:
  // "Allow" takes no click or key until the question has been the active window this long.
  explicit DialogPrompts(std::chrono::milliseconds answerDelay = Approval::kAnswerDelay);
  void askApproval(const QString& appName, const QString& origin, QObject* context,
                   std::function<void(bool)> answer) override;
  void confirm(const Alert& alert, QObject* context, std::function<void()> accepted) override;
  void report(const Alert& alert, QObject* context) override;
  void offer(const Alert& alert, const QString& consoleLine, QObject* context, Fix fix) override;

 private:
  std::chrono::milliseconds answerDelay_;
};

// The controlling terminal and standard error.
class ConsolePrompts : public Prompts {
 public:
  // Without an approver (no terminal to ask on) every pairing is refused, each with a line on
  // standard error that names the site.
  explicit ConsolePrompts(std::shared_ptr<TtyApprover> approver);
  void askApproval(const QString& appName, const QString& origin, QObject* context,
                   std::function<void(bool)> answer) override;
  // Nothing in console mode asks for confirmation; the answer is no.
  void confirm(const Alert& alert, QObject* context, std::function<void()> accepted) override;
  // Writes the alert's two texts to standard error.
  void report(const Alert& alert, QObject* context) override;
  // Carries out the fix at once (it only writes a script) and prints consoleLine.
  void offer(const Alert& alert, const QString& consoleLine, QObject* context, Fix fix) override;

 private:
  std::shared_ptr<TtyApprover> approver_;
};

// The script path quoted for a POSIX shell.
std::string shellQuote(const std::string& text);

}  // namespace vantorel
