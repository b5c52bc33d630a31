#include "app/Prompts.h"

#include "app/Approval.h"
#include "app/ShownText.h"
#include "app/TtyApprover.h"
#include "base/Log.h"

namespace vantorel {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

DialogPrompts::DialogPrompts(std::chrono::milliseconds answerDelay) : answerDelay_(answerDelay) {}

void DialogPrompts::askApproval(const QString& appName, const QString& origin, QObject* context,
                                std::function<void(bool)> answer) {
  MessageBox::ask(
      Approval::alert(appName, origin, Approval::kTimeout, answerDelay_), context,
      [answer = std::move(answer)](MessageBox::Answer a) { answer(a == MessageBox::Second); });
}

void DialogPrompts::confirm(const Alert& alert, QObject* context, std::function<void()> accepted) {
  MessageBox::ask(alert, context, [accepted = std::move(accepted)](MessageBox::Answer a) {
    if (a == MessageBox::First) accepted();
  });
}

void DialogPrompts::report(const Alert& alert, QObject* context) {
  MessageBox::ask(alert, context, [](MessageBox::Answer) {});
}

void DialogPrompts::offer(const Alert& alert, const QString&, QObject* context, Fix fix) {
  MessageBox::ask(alert, context, [fix = std::move(fix)](MessageBox::Answer a) {
    if (a == MessageBox::First) fix();
  });
}

ConsolePrompts::ConsolePrompts(std::shared_ptr<TtyApprover> approver)
    : approver_(std::move(approver)) {}

void ConsolePrompts::askApproval(const QString& appName, const QString& origin, QObject* context,
                                 std::function<void(bool)> answer) {
  if (!approver_) {
    std::string line = (QStringLiteral("Refused pairing: \u201C") + shownText(appName) +
                        QStringLiteral("\u201D at ") + shownText(origin) +
                        QStringLiteral(" (no terminal to ask on)."))
                           .toStdString();
    Log::warning(line);
    // After the caller has returned, as an answer typed on a terminal would come.
    QMetaObject::invokeMethod(
        context, [answer = std::move(answer)] { answer(false); }, Qt::QueuedConnection);
    return;
  }
  approver_->ask(Approval::message(appName), Approval::informative(origin), context,
                 std::move(answer));
}

void ConsolePrompts::confirm(const Alert&, QObject*, std::function<void()>) {}

void ConsolePrompts::report(const Alert& alert, QObject*) {
  Log::warning((alert.message + QStringLiteral("\n") + alert.informative).toStdString());
}

void ConsolePrompts::offer(const Alert&, const QString& consoleLine, QObject*, Fix fix) {
  auto script = fix();
  if (!script) return;
  Log::info(consoleLine.arg(QString::fromStdString(shellQuote(*script))).toStdString());
}

}  // namespace vantorel
