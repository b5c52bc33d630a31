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

// appName without control characters (U+0000 to U+001F, U+007F to U+009F), cut to kNameLimit
// scalars.
QString displayName(const QString& appName);

QString message(const QString& appName);
QString informative(const QString& origin);

// "Don't Allow" first: Return, Escape and the timeout all refuse.
Alert alert(const QString& appName, const QString& origin,
            std::chrono::milliseconds timeout = kTimeout);

}  // namespace vantorel::Approval
