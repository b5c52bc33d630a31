#include "app/QuestionScheduler.h"

#include <QPointer>
#include <QTimer>

#include <utility>

namespace vantorel {

QuestionScheduler::QuestionScheduler(std::shared_ptr<Prompts> prompts,
                                     std::chrono::milliseconds answerDelay,
                                     WithdrawLater withdrawLater, QObject* parent)
    : QObject(parent),
      prompts_(std::move(prompts)),
      answerDelay_(answerDelay),
      withdrawLater_(std::move(withdrawLater)) {}

QuestionScheduler::~QuestionScheduler() = default;

void QuestionScheduler::ask(const QString& appName, const QString& origin, ApprovalReply reply) {
  if (reply.withdrawn()) return;  // the page left before the question reached us
  const std::uint64_t id = ++lastQuestion_;
  reply.onWithdrawn([later = withdrawLater_, id] { later(id); });
  questions_.push_back({appName, origin, std::move(reply), id});
  askNext();
}

// Ends the open question once: when it is answered, or when its answer is dropped unanswered,
// so that a lost answer never holds back every later question.
class QuestionScheduler::QuestionEnd {
 public:
  QuestionEnd(QuestionScheduler* scheduler, std::uint64_t id) : scheduler_(scheduler), id_(id) {}
  ~QuestionEnd() { (*this)(); }
  void operator()() {
    QPointer<QuestionScheduler> scheduler = std::exchange(scheduler_, nullptr);
    if (scheduler) scheduler->ended(id_);
  }

 private:
  QPointer<QuestionScheduler> scheduler_;
  std::uint64_t id_;
};

// A page that asks again the moment the question before it ends would otherwise have its own
// question open where the user's second click lands. The request waiting here keeps the
// server's single approval slot, so others are still told that one is waiting.
void QuestionScheduler::askNext() {
  if (openQuestion_ || waits_) return;
  while (!questions_.empty() && questions_.front().reply.withdrawn()) questions_.pop_front();
  if (questions_.empty()) return;
  auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(nextAt_ - std::chrono::steady_clock::now());
  if (wait.count() > 0) {
    waits_ = true;
    QTimer::singleShot(wait, Qt::PreciseTimer, this, [this] {
      waits_ = false;
      askNext();
    });
    return;
  }
  Question question = std::move(questions_.front());
  questions_.pop_front();
  // Withdrawn meanwhile, on another thread: not put, and then not counted either.
  if (!question.reply.shown()) {
    askNext();
    return;
  }
  openQuestion_ = question.id;
  openContext_ = new QObject(this);
  auto end = std::make_shared<QuestionEnd>(this, question.id);
  prompts_->askApproval(question.appName, question.origin, openContext_,
                        [end, reply = std::move(question.reply)](bool allowed) {
                          (*end)();
                          reply(allowed);
                        });
}

void QuestionScheduler::ended(std::uint64_t id) {
  if (id != openQuestion_) return;
  openQuestion_ = 0;
  // Later: this may run inside the question's own answer.
  std::exchange(openContext_, nullptr)->deleteLater();
  nextAt_ = std::chrono::steady_clock::now() + answerDelay_;
  // Not from inside the ending question's own handlers.
  QMetaObject::invokeMethod(
      this, [this] { askNext(); }, Qt::QueuedConnection);
}

void QuestionScheduler::withdraw(std::uint64_t question) {
  if (question == openQuestion_) {
    ended(question);  // deleting its context closes the dialog or ends it on the terminal
    return;
  }
  std::erase_if(questions_, [question](const Question& q) { return q.id == question; });
}

}  // namespace vantorel
