#include "app/TtyApprover.h"

#include <algorithm>

namespace vantorel {

TtyApprover::TtyApprover(QString ttyPath, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds answerDelay)
    : ttyPath_(std::move(ttyPath)), timeout_(timeout), answerDelay_(answerDelay) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { finish(false, true); });
  armTimer_.setSingleShot(true);
  armTimer_.setTimerType(Qt::PreciseTimer);  // a coarse one may fire 5 % early
  connect(&armTimer_, &QTimer::timeout, this, [this] { arm(); });
}

TtyApprover::~TtyApprover() {
  notifier_.reset();
}

void TtyApprover::ask(const QString& message, const QString& informative, QObject* context,
                      std::function<void(bool)> answer) {
  waiting_.push_back({message, informative, context, std::move(answer)});
  // By then the question's own pointer to the context reads null.
  if (context) connect(context, &QObject::destroyed, this, [this] { dropWithdrawn(); });
  if (!asking_) askNext();
}

void TtyApprover::dropWithdrawn() {
  auto withdrawn = [](const Question& q) { return q.context.isNull(); };
  auto waiting = waiting_.begin() + (asking_ ? 1 : 0);
  waiting_.erase(std::remove_if(waiting, waiting_.end(), withdrawn), waiting_.end());
  if (!asking_ || !withdrawn(waiting_.front())) return;
  writeAll(QByteArray("\n") + kWithdrawn + "\n");
  stopAsking();
  askNext();
}

bool TtyApprover::terminalAvailable(const QString& ttyPath) {
  return Tty::available(ttyPath.toLocal8Bit().toStdString());
}

void TtyApprover::askNext() {
  while (!waiting_.empty()) {
    tty_.emplace(ttyPath_.toLocal8Bit().toStdString());
    if (tty_->isOpen()) break;
    tty_.reset();
    // No terminal to ask on: refuse without asking, after the caller has returned.
    Question q = std::move(waiting_.front());
    waiting_.pop_front();
    QMetaObject::invokeMethod(
        this,
        [q] {
          if (q.context) q.answer(false);
        },
        Qt::QueuedConnection);
  }
  if (!tty_) return;

  asking_ = true;
  typed_.clear();
  // Keys pressed before the question was shown must not answer it.
  tty_->discardTyped();
  const Question& q = waiting_.front();
  writeAll("\n" + q.message.toUtf8() + "\n" + q.informative.toUtf8() + "\n" + kPrompt);
  notifier_ = std::make_unique<QSocketNotifier>(tty_->descriptor(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
  timer_.start(timeout_);
  armed_ = answerDelay_.count() <= 0;
  ignored_ = false;
  if (!armed_) armTimer_.start(answerDelay_);
}

void TtyApprover::arm() {
  // A line still being typed when the time is up was begun too soon as well; the terminal
  // holds it until its end, so it goes here.
  tty_->discardTyped();
  armed_ = true;
  if (ignored_) writeAll(QByteArray("\n") + kTooSoon);
}

void TtyApprover::onReadable() {
  std::string bytes;
  switch (tty_->read(bytes)) {
    case Tty::Read::nothingYet:
      return;
    case Tty::Read::ended:
      finish(false, true);
      return;
    case Tty::Read::bytes:
      break;
  }
  if (!armed_) {  // typed before the question could be read
    ignored_ = true;
    return;
  }
  typed_.append(bytes.data(), static_cast<qsizetype>(bytes.size()));
  qsizetype end = typed_.indexOf('\n');
  if (end < 0) return;
  QByteArray reply = typed_.left(end).trimmed().toLower();
  finish(reply == "y" || reply == "yes", false);
}

void TtyApprover::finish(bool allowed, bool endLine) {
  if (!asking_) return;
  if (endLine) writeAll("\n");
  Question q = stopAsking();
  if (q.context) q.answer(allowed);
  if (!asking_) askNext();
}

TtyApprover::Question TtyApprover::stopAsking() {
  timer_.stop();
  armTimer_.stop();
  notifier_.reset();
  tty_.reset();
  asking_ = false;
  Question q = std::move(waiting_.front());
  waiting_.pop_front();
  return q;
}

void TtyApprover::writeAll(const QByteArray& text) {
  // A stopped terminal loses the text; the question still waits.
  if (tty_) tty_->write(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}

}  // namespace vantorel
