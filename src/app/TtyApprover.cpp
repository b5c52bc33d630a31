#include "app/TtyApprover.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  if (fd_ >= 0) ::close(fd_);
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
  int fd = ::open(ttyPath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void TtyApprover::askNext() {
  while (!waiting_.empty()) {
    fd_ = ::open(ttyPath_.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) break;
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
  if (fd_ < 0) return;

  asking_ = true;
  typed_.clear();
  // Keys pressed before the question was shown must not answer it.
  ::tcflush(fd_, TCIFLUSH);
  const Question& q = waiting_.front();
  writeAll("\n" + q.message.toUtf8() + "\n" + q.informative.toUtf8() + "\n" + kPrompt);
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
  timer_.start(timeout_);
  armed_ = answerDelay_.count() <= 0;
  ignored_ = false;
  if (!armed_) armTimer_.start(answerDelay_);
}

void TtyApprover::arm() {
  // A line still being typed when the time is up was begun too soon as well; the terminal
  // holds it until its end, so it goes here.
  ::tcflush(fd_, TCIFLUSH);
  armed_ = true;
  if (ignored_) writeAll(QByteArray("\n") + kTooSoon);
}

void TtyApprover::onReadable() {
  char buffer[256];
  ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {  // end of input, or the terminal hung up
    finish(false, true);
    return;
  }
  if (!armed_) {  // typed before the question could be read
    ignored_ = true;
    return;
  }
  typed_.append(buffer, n);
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
  ::close(fd_);
  fd_ = -1;
  asking_ = false;
  Question q = std::move(waiting_.front());
  waiting_.pop_front();
  return q;
}

void TtyApprover::writeAll(const QByteArray& text) {
  const char* at = text.constData();
  qsizetype left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, at, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a stopped terminal loses the text; the question still waits
    at += n;
    left -= n;
  }
}

}  // namespace vantorel
