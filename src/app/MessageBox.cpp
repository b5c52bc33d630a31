#include "app/MessageBox.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace vantorel {
namespace {

// Keeps a button disabled until its dialog has been the active window for a while, and
// disables it again whenever the dialog stops being the active window: a click or key meant
// for something else the moment the dialog appeared, or came back, must not press it.
class ArmWhenActive : public QObject {
 public:
  ArmWhenActive(QWidget* dialog, QPushButton* button, std::chrono::milliseconds delay)
      : QObject(dialog), dialog_(dialog), button_(button) {
    button_->setEnabled(false);
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);  // a coarse one may fire 5 % early
    timer_.setInterval(delay);
    connect(&timer_, &QTimer::timeout, this,
            [this] { button_->setEnabled(dialog_->isActiveWindow()); });
    dialog_->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::WindowActivate) {
      timer_.start();
    } else if (event->type() == QEvent::WindowDeactivate || event->type() == QEvent::Hide) {
      timer_.stop();
      button_->setEnabled(false);
    }
    return false;
  }

 private:
  QWidget* dialog_;
  QPushButton* button_;
  QTimer timer_;
};

}  // namespace

QString MessageBox::windowTitle(const QString& text) {
  QString title = text;
  return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

std::optional<MessageBox::Answer> MessageBox::nextAnswer;
QPointer<QMessageBox> MessageBox::showing;

void MessageBox::setNextAnswer(Answer answer) {
  nextAnswer = answer;
}

QMessageBox* MessageBox::current() {
  return showing;
}

void MessageBox::ask(const Alert& alert, QObject* context, Done done) {
  if (nextAnswer) {
    Answer answer = *nextAnswer;
    nextAnswer.reset();
    QMetaObject::invokeMethod(
        context, [answer, done = std::move(done)] { done(answer); }, Qt::QueuedConnection);
    return;
  }

  // Titled by what it asks, so that a taskbar tells it from the Vantorel window. (A title's
  // "[*]" would be taken for Qt's mark of unsaved changes.)
  auto* box = new QMessageBox(alert.icon, windowTitle(alert.message), QString());
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The texts carry names that pages chose: read as rich text, "<img src=...>" would load
  // whatever file it names and markup could restyle the question. Plain before any text is
  // set, and for every label, the informative one included.
  box->setTextFormat(Qt::PlainText);
  box->setText(alert.message);
  box->setInformativeText(alert.informative);
  for (QLabel* label : box->findChildren<QLabel*>()) {
    label->setTextFormat(Qt::PlainText);
    // Wide enough that a question and its origin take a line or two, not four.
    if (label->objectName().startsWith(QLatin1String("qt_msgbox_")))
      label->setMinimumWidth(kTextWidth);
    if (alert.selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  }
  box->setWindowFlag(Qt::WindowStaysOnTopHint, alert.stayOnTop);
  // The roles only place the buttons; which key chooses which is set explicitly below, since
  // Qt otherwise lets Return choose the accept-role button.
  QPushButton* first = box->addButton(
      alert.first, alert.escapeFirst ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
  QPushButton* second =
      alert.second.isEmpty()
          ? nullptr
          : box->addButton(alert.second,
                           alert.escapeFirst ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
  box->setDefaultButton(first);
  box->setEscapeButton(alert.escapeFirst || !second ? first : second);
  if (second && alert.secondDelay.count() > 0) new ArmWhenActive(box, second, alert.secondDelay);
  showing = box;

  if (alert.timeout.count() > 0) {
    // done() without a clicked button reads as TimedOut below.
    QTimer::singleShot(alert.timeout, box, [box] { box->done(QDialog::Rejected); });
  }

  // The context owns the answer: a context gone before the answer drops it unanswered.
  auto pending = std::make_shared<Done>(std::move(done));
  QPointer<QObject> guard(context);
  QObject::connect(box, &QDialog::finished, box, [box, first, pending, guard] {
    Done deliver = std::move(*pending);
    if (!guard || !deliver) return;
    QAbstractButton* clicked = box->clickedButton();
    deliver(!clicked ? TimedOut : clicked == first ? First : Second);
  });
  QObject::connect(context, &QObject::destroyed, box, [pending, box] {
    *pending = nullptr;
    box->deleteLater();
  });

  box->open();
  first->setFocus();
  box->raise();
  box->activateWindow();
}

}  // namespace vantorel
