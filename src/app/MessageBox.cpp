#include "app/MessageBox.h"

#include <QPushButton>
#include <QTimer>

#include <memory>

namespace vantorel {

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

  auto* box = new QMessageBox(alert.icon, QStringLiteral("Vantorel"), QString());
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The message may carry a site's name: never read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(alert.message);
  box->setInformativeText(alert.informative);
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
