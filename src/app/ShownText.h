// Outside text (a page's name, an origin) as the application shows it. Every widget that shows
// it also takes it as plain text: never a rich-text guess.
#pragma once

#include <QString>

namespace vantorel {

// Without control and format characters, line and paragraph separators
// (Text::withoutControlOrFormat).
QString shownText(const QString& outside);

// The same for a menu row, where a single "&" would mark the next letter as its shortcut.
QString menuText(const QString& outside);

}  // namespace vantorel
