// Every dialog of the application goes through this one class, so that tests can preset the
// next answer or drive the dialog that is showing.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace vantorel {

// Both texts are shown as plain text, whatever they hold.
struct Alert {
  QMessageBox::Icon icon = QMessageBox::Question;
  QString message;
  QString informative;
  QString first;   // chosen by Return
  QString second;  // chosen by Escape unless escapeFirst; no second button when empty
  bool escapeFirst = false;
  bool stayOnTop = false;
  // The texts can be selected with the mouse, to copy a command out of them.
  bool selectable = false;
  std::chrono::milliseconds timeout{0};  // none when zero
  // The second button takes no click or key until the dialog has been the active window this
  // long, counted afresh each time it becomes active again; none when zero.
  std::chrono::milliseconds secondDelay{0};
};

class MessageBox {
 public:
  enum Answer { TimedOut = -1, First = 0, Second = 1 };
  using Done = std::function<void(Answer)>;

  // Shows the alert without blocking and calls done once with the answer, on the main thread.
  // If context or the dialog goes away first, done is dropped without being called.
  static void ask(const Alert& alert, QObject* context, Done done);

  // The least width of the dialog's texts, in pixels.
  static constexpr int kTextWidth = 400;

  // The window title that shows text as it is.
  static QString windowTitle(const QString& text);

  // Test seams: the next ask() answers this at once without showing anything; the dialog
  // that is showing now, if any.
  static void setNextAnswer(Answer answer);
  static QMessageBox* current();

 private:
  static std::optional<Answer> nextAnswer;
  static QPointer<QMessageBox> showing;
};

}  // namespace vantorel
