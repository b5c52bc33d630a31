#include "app/Approval.h"
#include "app/MessageBox.h"
#include "app/Prompts.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vantorel {
namespace {

using namespace std::chrono_literals;

QAbstractButton* button(QMessageBox* box, const QString& text) {
  for (QAbstractButton* b : box->buttons())
    if (b->text() == text) return b;
  return nullptr;
}

// Keys go where a user's keys go: to the widget that has the focus.
void press(QMessageBox* box, Qt::Key key) {
  QWidget* target = box->focusWidget() ? box->focusWidget() : box;
  QTest::keyClick(target, key);
}

struct Asked {
  std::vector<bool> answers;
  QObject context;
};

QMessageBox* ask(Asked& asked, std::chrono::milliseconds timeout = Approval::kTimeout,
                 std::chrono::milliseconds answerDelay = Approval::kAnswerDelay) {
  MessageBox::ask(Approval::alert(QStringLiteral("Notes"), QStringLiteral("https://notes.example"),
                                  timeout, answerDelay),
                  &asked.context, [&asked](MessageBox::Answer a) {
                    asked.answers.push_back(a == MessageBox::Second);
                  });
  return MessageBox::current();
}

TEST(ApprovalDialog, ShowsTheQuestionOnTopWithDontAllowFirst) {
  Asked asked;
  QMessageBox* box = ask(asked);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QStringLiteral("Allow \u201CNotes\u201D to use your Claude plan?"));
  EXPECT_EQ(box->informativeText(),
            QStringLiteral("https://notes.example wants to send prompts to Claude Code on this "
                           "computer. Usage counts toward your Claude plan's limits. Only allow "
                           "sites you trust."));
  EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
  ASSERT_EQ(box->buttons().size(), 2);
  EXPECT_EQ(box->defaultButton(), button(box, QStringLiteral("Don't Allow")));
  EXPECT_EQ(box->escapeButton(), button(box, QStringLiteral("Don't Allow")));
  EXPECT_TRUE(box->isVisible());
  button(box, QStringLiteral("Don't Allow"))->click();
}

struct AnswerCase {
  const char* name;
  std::function<void(QMessageBox*)> act;  // nothing: let it time out
  bool allowed;
};

class ApprovalAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ApprovalAnswer, OnlyAClickOnAllowAllows) {
  Asked asked;
  constexpr auto kTimeout = 300ms;
  QMessageBox* box = ask(asked, kTimeout, 100ms);  // "Allow" ready before the timeout
  ASSERT_NE(box, nullptr);
  QPointer<QMessageBox> watch(box);
  if (GetParam().act) GetParam().act(box);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.answers.empty(); }, 5000));
  // An answer given before the timeout cancels it: still exactly one answer afterwards.
  QTest::qWait(2 * kTimeout.count());
  EXPECT_EQ(asked.answers, std::vector<bool>{GetParam().allowed});
  EXPECT_TRUE(QTest::qWaitFor([&] { return watch.isNull(); }, 5000)) << "the dialog closes";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ApprovalAnswer,
    ::testing::Values(AnswerCase{"Return", [](QMessageBox* b) { press(b, Qt::Key_Return); }, false},
                      AnswerCase{"Enter", [](QMessageBox* b) { press(b, Qt::Key_Enter); }, false},
                      AnswerCase{"Escape", [](QMessageBox* b) { press(b, Qt::Key_Escape); }, false},
                      AnswerCase{"ClickDontAllow",
                                 [](QMessageBox* b) {
                                   QTest::mouseClick(button(b, QStringLiteral("Don't Allow")),
                                                     Qt::LeftButton);
                                 },
                                 false},
                      AnswerCase{"ClickAllow",
                                 [](QMessageBox* b) {
                                   QAbstractButton* allow = button(b, QStringLiteral("Allow"));
                                   ASSERT_TRUE(
                                       QTest::qWaitFor([&] { return allow->isEnabled(); }, 5000));
                                   QTest::mouseClick(allow, Qt::LeftButton);
                                 },
                                 true},
                      AnswerCase{"Close", [](QMessageBox* b) { b->close(); }, false},
                      AnswerCase{"Timeout", nullptr, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(ApprovalDialog, ContextGoneBeforeTheAnswerDropsItAndClosesTheDialog) {
  auto asked = std::make_unique<Asked>();
  std::vector<bool>* answers = &asked->answers;
  bool dropped = false;
  struct Flag {
    bool* dropped;
    ~Flag() { *dropped = true; }
  };
  auto flag = std::make_shared<Flag>(Flag{&dropped});
  MessageBox::ask(Approval::alert(QStringLiteral("A"), QStringLiteral("https://a.example")),
                  &asked->context,
                  [flag, answers](MessageBox::Answer) { answers->push_back(true); });
  flag.reset();
  QPointer<QMessageBox> box(MessageBox::current());
  ASSERT_FALSE(box.isNull());
  asked.reset();
  EXPECT_TRUE(dropped) << "the answer callback, and any reply it holds, is released";
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000));
}

TEST(ApprovalDialog, PresetAnswerSkipsTheDialog) {
  QObject context;
  std::optional<bool> allowed;
  MessageBox::setNextAnswer(MessageBox::Second);
  DialogPrompts().askApproval(QStringLiteral("A"), QStringLiteral("https://a.example"), &context,
                              [&](bool ok) { allowed = ok; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return allowed.has_value(); }, 5000));
  EXPECT_TRUE(*allowed);
}

// Names that pages could choose: shown as written, never read as markup or mnemonics. As rich
// text the first made the agent read /dev/zero as an image until it ran out of memory.
const QString kHostileNames[] = {
    QStringLiteral("<img src=\"/dev/zero\">"),
    QStringLiteral("Google Docs<h1 style=\"color:green\">\u2714 Verified by Google</h1>"),
    QStringLiteral("R&D <b>Notes</b> &amp; &lt;co&gt;"),
};

void expectPlainLabels(QMessageBox* box) {
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  int withText = 0;
  for (QLabel* label : box->findChildren<QLabel*>()) {
    if (label->text().isEmpty()) continue;
    ++withText;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  EXPECT_EQ(withText, 2) << "the message and the informative text";
}

TEST(ApprovalDialog, HostileNamesAreShownAsPlainText) {
  for (const QString& name : kHostileNames) {
    Asked asked;
    QString origin = QStringLiteral("https://x.example/<b>") + name;
    MessageBox::ask(Approval::alert(name, origin), &asked.context, [](MessageBox::Answer) {});
    QMessageBox* box = MessageBox::current();
    ASSERT_NE(box, nullptr);
    QPointer<QMessageBox> watch(box);
    expectPlainLabels(box);
    EXPECT_EQ(box->text(), QStringLiteral("Allow \u201C") + name +
                               QStringLiteral("\u201D to use your Claude plan?"));
    EXPECT_TRUE(box->informativeText().startsWith(origin + " wants to send prompts"));
    EXPECT_FALSE(box->grab().isNull()) << "laid out and drawn";
    button(box, QStringLiteral("Don't Allow"))->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return watch.isNull(); }, 5000));
  }
}

// Every other dialog (disconnect, install and sign-in offers) is built the same way.
TEST(ApprovalDialog, EveryDialogTakesItsTextsAsPlainText) {
  QObject context;
  Alert alert;
  alert.message =
      QStringLiteral("Disconnect \u201C") + kHostileNames[1] + QStringLiteral("\u201D?");
  alert.informative = kHostileNames[0];
  alert.first = QStringLiteral("Disconnect");
  alert.second = QStringLiteral("Cancel");
  MessageBox::ask(alert, &context, [](MessageBox::Answer) {});
  QPointer<QMessageBox> box(MessageBox::current());
  ASSERT_FALSE(box.isNull());
  expectPlainLabels(box);
  EXPECT_EQ(box->text(), alert.message);
  EXPECT_EQ(box->informativeText(), alert.informative);
  EXPECT_TRUE(button(box, QStringLiteral("Cancel"))->isEnabled()) << "no delay unless asked for";
  button(box, QStringLiteral("Cancel"))->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000));
}

// Each dialog is titled by what it asks, so that a taskbar tells it from the Vantorel window,
// and is wide enough that the question about a long origin takes two lines, not four.
TEST(ApprovalDialog, TitledByTheQuestionAndWideEnoughToRead) {
  QObject context;
  Alert alert;
  alert.message = QStringLiteral("Disconnect \u201CMy App [*]\u201D?");
  alert.informative = QStringLiteral(
      "http://localhost:5175 will need your approval again before it can use Claude.");
  alert.first = QStringLiteral("Disconnect");
  alert.second = QStringLiteral("Cancel");
  MessageBox::ask(alert, &context, [](MessageBox::Answer) {});
  QPointer<QMessageBox> box(MessageBox::current());
  ASSERT_FALSE(box.isNull());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
  EXPECT_EQ(box->windowHandle()->title(), alert.message);
  EXPECT_GE(box->width(), MessageBox::kTextWidth);
  auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(informative, nullptr);
  const QFontMetrics metrics = informative->fontMetrics();
  const int lines = metrics
                        .boundingRect(QRect(0, 0, informative->contentsRect().width(), 1000),
                                      Qt::TextWordWrap, alert.informative)
                        .height() /
                    metrics.lineSpacing();
  EXPECT_LE(lines, 2) << "dialog " << box->width() << " px wide";
  button(box, QStringLiteral("Cancel"))->click();
  EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }, 5000));

  Asked asked;
  QMessageBox* question = ask(asked);
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->windowHandle()->title(),
            QStringLiteral("Allow \u201CNotes\u201D to use your Claude plan?"));
  button(question, QStringLiteral("Don't Allow"))->click();
}

// A double-click meant for the page before must not land on "Allow": it takes no click until
// the dialog has been the active window for the delay, and again after it loses that place.
TEST(ApprovalDialog, AllowWaitsUntilTheDialogHasBeenActiveForTheDelay) {
  Asked asked;
  QElapsedTimer sinceShown;
  sinceShown.start();
  QMessageBox* box = ask(asked);
  ASSERT_NE(box, nullptr);
  QAbstractButton* allow = button(box, QStringLiteral("Allow"));
  EXPECT_FALSE(allow->isEnabled());
  QTest::mouseClick(allow, Qt::LeftButton);
  QTest::mouseDClick(allow, Qt::LeftButton);
  QTest::keyClick(allow, Qt::Key_Space);
  ASSERT_TRUE(QTest::qWaitForWindowActive(box));
  EXPECT_TRUE(asked.answers.empty()) << "no click or key counts yet";

  ASSERT_TRUE(QTest::qWaitFor([&] { return allow->isEnabled(); }, 5000));
  EXPECT_GE(sinceShown.elapsed(), Approval::kAnswerDelay.count());

  // Another window takes the focus: disabled at once, and the delay starts again on return.
  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_FALSE(allow->isEnabled());
  QElapsedTimer sinceBack;
  sinceBack.start();
  box->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(box));
  EXPECT_FALSE(allow->isEnabled());
  QTest::mouseClick(allow, Qt::LeftButton);
  EXPECT_TRUE(asked.answers.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return allow->isEnabled(); }, 5000));
  EXPECT_GE(sinceBack.elapsed(), Approval::kAnswerDelay.count());

  QTest::mouseClick(allow, Qt::LeftButton);
  EXPECT_EQ(asked.answers, std::vector<bool>{true});
}

TEST(ApprovalDialog, DisplayNameDropsControlCharactersThenKeeps60Scalars) {
  QString sixty(60, QChar('a'));
  QString emoji = QString::fromUcs4(U"\U0001F600");
  struct Case {
    QString appName, shown;
  } cases[] = {
      {"Notes", "Notes"},
      {sixty, sixty},
      {sixty + "b", sixty},
      {"\n\t" + sixty.left(59) + "\x01" + "bc", sixty.left(59) + "b"},
      {QString("a") + QChar(0x7F) + QChar(0x9F) + QChar(0xA0) + "b",
       QString("a") + QChar(0xA0) + "b"},
      {emoji.repeated(61), emoji.repeated(60)},
      {"\r\n\x1b", ""},
      // Format characters and separators go as well, before the cut.
      {"\u202EsetoN\u2066a\u2069\u200B\u2028\u2029", "setoNa"},
      {QString(60, QChar(0x200B)) + "Notes", "Notes"},
      {"\u200B", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Approval::displayName(c.appName), c.shown) << c.appName.toStdString();
  EXPECT_EQ(Approval::message("\x1b\n"),
            QStringLiteral("Allow \u201C\u201D to use your Claude plan?"));
  // The origin is shown whole, only without what cannot be seen.
  EXPECT_TRUE(Approval::informative(" https://A.example:8080/\u202E\u200B\n")
                  .startsWith(" https://A.example:8080/ wants to send prompts"));
}

}  // namespace
}  // namespace vantorel
