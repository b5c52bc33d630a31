#include "app/TtyApprover.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QTest>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the approver opens the slave by name; the test types on the master.
class Pty {
 public:
  Pty() {
    char name[256];
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) name_ = name;
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  const std::string& name() const { return name_; }
  void type(const std::string& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size());
  }

  // What the terminal showed so far, waiting (while events run) until it ends with until.
  std::string shown(const std::string& until) {
    (void)QTest::qWaitFor(
        [&] {
          char buffer[1024];
          pollfd p{master_, POLLIN, 0};
          while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            output_.append(buffer, n);
          }
          return output_.ends_with(until);
        },
        5000);
    return output_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  std::string output_;
};

struct Asked {
  std::optional<bool> answer;
  QObject context;
};

void ask(TtyApprover& approver, Asked& asked) {
  approver.ask(QStringLiteral("Allow \u201CNotes\u201D to use your Claude plan?"),
               QStringLiteral("https://notes.example wants to send prompts."), &asked.context,
               [&asked](bool ok) { asked.answer = ok; });
}

struct TypedCase {
  const char* typed;
  bool allowed;
};

class TtyAnswer : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TtyAnswer, OnlyYesAllows) {
  Pty pty;
  ASSERT_FALSE(pty.name().empty());
  TtyApprover approver(QString::fromStdString(pty.name()), 10s, 0ms);
  Asked asked;
  ask(approver, asked);
  std::string shown = pty.shown(TtyApprover::kPrompt);
  EXPECT_EQ(
      shown,
      "\r\nAllow \u201CNotes\u201D to use your Claude plan?\r\nhttps://notes.example wants to "
      "send prompts.\r\nAllow? [y/N] ");
  pty.type(GetParam().typed);
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked.answer.has_value(); }, 5000));
  EXPECT_EQ(*asked.answer, GetParam().allowed) << GetParam().typed;
}

INSTANTIATE_TEST_SUITE_P(Typed, TtyAnswer,
                         ::testing::Values(TypedCase{"y\n", true}, TypedCase{"Yes\n", true},
                                           TypedCase{"  YES \n", true}, TypedCase{"n\n", false},
                                           TypedCase{"\n", false}, TypedCase{"yep\n", false},
                                           TypedCase{"no\n", false},
                                           TypedCase{"\x04", false}),  // end of input
                         [](const auto& test) { return "Case" + std::to_string(test.index); });

TEST(TtyApprover, NoAnswerInTimeRefuses) {
  Pty pty;
  TtyApprover approver(QString::fromStdString(pty.name()), 200ms);
  Asked asked;
  ask(approver, asked);
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked.answer.has_value(); }, 5000));
  EXPECT_FALSE(*asked.answer);
}

TEST(TtyApprover, KeysTypedBeforeTheQuestionDoNotAnswerIt) {
  Pty pty;
  pty.type("y\n");
  TtyApprover approver(QString::fromStdString(pty.name()), 300ms);
  Asked asked;
  ask(approver, asked);
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked.answer.has_value(); }, 5000));
  EXPECT_FALSE(*asked.answer);
}

// A key meant for something else as the question appears must not answer it: what is typed in
// the first second is thrown away, a line begun then included.
TEST(TtyApprover, WhatIsTypedWithinTheDelayIsIgnored) {
  Pty pty;
  TtyApprover approver(QString::fromStdString(pty.name()), 10s);
  Asked asked;
  QElapsedTimer sinceAsked;
  sinceAsked.start();
  ask(approver, asked);
  pty.shown(TtyApprover::kPrompt);
  pty.type("y\n");
  pty.type("ye");
  std::string shown = pty.shown(TtyApprover::kTooSoon);
  EXPECT_TRUE(shown.ends_with(std::string("y\r\nye\r\n") + TtyApprover::kTooSoon)) << shown;
  EXPECT_GE(sinceAsked.elapsed(), Approval::kAnswerDelay.count());
  EXPECT_FALSE(asked.answer.has_value());
  pty.type("s\n");  // "yes" only if the early "ye" still counted
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked.answer.has_value(); }, 5000));
  EXPECT_FALSE(*asked.answer);
}

TEST(TtyApprover, QuestionsWaitTheirTurn) {
  Pty pty;
  TtyApprover approver(QString::fromStdString(pty.name()), 10s, 0ms);
  Asked first, second;
  ask(approver, first);
  ask(approver, second);
  pty.shown(TtyApprover::kPrompt);
  pty.type("y\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return first.answer.has_value(); }, 5000));
  EXPECT_FALSE(second.answer.has_value());
  pty.shown(std::string("y\r\n\r\n") + "Allow \u201CNotes\u201D to use your Claude plan?\r\n" +
            "https://notes.example wants to send prompts.\r\n" + TtyApprover::kPrompt);
  pty.type("n\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return second.answer.has_value(); }, 5000));
  EXPECT_TRUE(*first.answer);
  EXPECT_FALSE(*second.answer);
}

// A question whose context goes away is withdrawn: taken back on the terminal while it is
// asked, dropped unasked while it waits; neither is answered.
TEST(TtyApprover, WithdrawnQuestionsAreTakenBack) {
  Pty pty;
  TtyApprover approver(QString::fromStdString(pty.name()), 10s, 0ms);
  auto first = std::make_unique<Asked>();
  auto waiting = std::make_unique<Asked>();
  Asked last;
  ask(approver, *first);
  ask(approver, *waiting);
  ask(approver, last);
  pty.shown(TtyApprover::kPrompt);
  waiting.reset();
  first.reset();
  const std::string question =
      "Allow \u201CNotes\u201D to use your Claude plan?\r\n"
      "https://notes.example wants to send prompts.\r\n" +
      std::string(TtyApprover::kPrompt);
  std::string shown = pty.shown("\r\nWithdrawn: the page closed its request.\r\n\r\n" + question);
  EXPECT_TRUE(
      shown.ends_with(question + "\r\nWithdrawn: the page closed its request.\r\n\r\n" + question))
      << shown;
  pty.type("y\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return last.answer.has_value(); }, 5000));
  EXPECT_TRUE(*last.answer);
}

TEST(TtyApprover, WithoutATerminalRefusesWithoutAsking) {
  TtyApprover approver(QStringLiteral("/nonexistent/tty"), 10s);
  Asked asked;
  ask(approver, asked);
  EXPECT_FALSE(asked.answer.has_value()) << "the answer comes after ask() has returned";
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked.answer.has_value(); }, 5000));
  EXPECT_FALSE(*asked.answer);
}

}  // namespace
}  // namespace vantorel
