// The question put to the user when a page asks to pair.
#pragma once

#include "app/MessageBox.h"

#include <QString>

#include <chrono>

namespace vantorel::Approval {

// Unanswered this long, the question counts as refused.
inline constexpr std::chrono::milliseconds kTimeout{120'000};
// The most scalars of a page's name shown.
inline constexpr qsizetype kNameLimit = 60;
// No answer counts before a question has been in front of the user this long (the dialog
// visible and the active window, the terminal question written), and two questions are at
// least this far apart: a double-click or a key meant for one page must not answer another.
inline constexpr std::chrono::milliseconds kAnswerDelay{1'000};

// kAnswerDelay, or the milliseconds in VANTOREL_ANSWER_DELAY_MS if fewer: a seam for scripts
// that drive the agent through many questions.
std::chrono::milliseconds configuredAnswerDelay();

// appName without control and format characters or line and paragraph separators, cut to
// kNameLimit scalars.
QString displayName(const QString& appName);

QString message(const QString& appName);
QString informative(const QString& origin);

// "Don't Allow" first: Return, Escape and the timeout all refuse. "Allow" takes no click or key
// until the dialog has been the active window for answerDelay.
Alert alert(const QString& appName, const QString& origin,
            std::chrono::milliseconds timeout = kTimeout,
            std::chrono::milliseconds answerDelay = kAnswerDelay);

}  // namespace vantorel::Approval
