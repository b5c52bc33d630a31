// Each state's tray icon must read on every panel: light, dark and saturated, at the sizes
// panels ask for. What makes an icon read there is an edge that stands out from the panel, so
// the figure measured is, among the icon's outer rings of pixels (the outermost eighth, at
// least two pixels deep), the best share of a ring whose colour on that panel has a WCAG
// contrast of at least 3:1 against it.
#include "app/TrayIcon.h"

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace vantorel {
namespace {

double luminance(QColor c) {
  auto channel = [](double v) {
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The icon's outline contrast on panel (0 to 1; see above).
double outlineContrast(const QImage& icon, QColor panel) {
  const int size = icon.width();
  const int deepest = std::max(2, size / 8 + 1);
  auto opaque = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < size && y < size && qAlpha(icon.pixel(x, y)) >= 128;
  };
  // Depth of a pixel: 1 on the outline, 2 just inside it, …
  auto depth = [&](int x, int y) {
    int d = 1;
    for (; d <= deepest; ++d)
      for (int dy = -d; dy <= d; ++dy)
        for (int dx = -d; dx <= d; ++dx)
          if (!opaque(x + dx, y + dy)) return d;
    return d;
  };
  QImage onPanel(icon.size(), QImage::Format_RGB32);
  onPanel.fill(panel);
  QPainter(&onPanel).drawImage(0, 0, icon);
  std::vector<int> inRing(deepest + 1), standsOut(deepest + 1);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      if (!opaque(x, y)) continue;
      const int d = depth(x, y);
      if (d > deepest) continue;
      ++inRing[d];
      if (contrast(onPanel.pixelColor(x, y), panel) >= 3.0) ++standsOut[d];
    }
  double best = 0;
  for (int d = 1; d <= deepest; ++d)
    if (inRing[d] > 0) best = std::max(best, double(standsOut[d]) / inRing[d]);
  return best;
}

struct Panel {
  const char* name;
  QColor colour;
};

// Light (white, Adwaita's), dark (GNOME's black bar, a dark theme's grey) and saturated ones,
// waybar's blue among them.
const Panel kPanels[] = {{"white", QColor("#ffffff")}, {"adwaita", QColor("#f6f5f4")},
                         {"black", QColor("#000000")}, {"dark grey", QColor("#303030")},
                         {"blue", QColor("#2980b9")},  {"red", QColor("#c0392b")},
                         {"green", QColor("#27ae60")}, {"purple", QColor("#8e44ad")},
                         {"orange", QColor("#f39c12")}};

struct StateCase {
  const char* name;
  TrayIcon::State state;
};

void PrintTo(const StateCase& c, std::ostream* out) {
  *out << c.name;
}

class IconContrast : public ::testing::TestWithParam<StateCase> {};

// Below half, a panel swallows more of the edge than it shows (the blue busy icon of 0.2 on
// waybar's blue scored 0.01, the green one 0 on every saturated panel).
TEST_P(IconContrast, EdgeStandsOutOnEveryPanel) {
  constexpr double kLeast = 0.5;
  for (int size : {16, 22, 24, 32}) {
    const QImage icon = TrayIcon::icon(GetParam().state)
                            .pixmap(size)
                            .toImage()
                            .convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(icon.width(), size);
    std::string row = std::string(GetParam().name) + " " + std::to_string(size) + " px:";
    for (const Panel& panel : kPanels) {
      const double figure = outlineContrast(icon, panel.colour);
      char cell[48];
      std::snprintf(cell, sizeof cell, " %s %.2f", panel.name, figure);
      row += cell;
      EXPECT_GE(figure, kLeast) << GetParam().name << " at " << size << " px on " << panel.name;
    }
    std::printf("%s\n", row.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(States, IconContrast,
                         ::testing::Values(StateCase{"ready", TrayIcon::State::ready},
                                           StateCase{"busy", TrayIcon::State::busy},
                                           StateCase{"warning", TrayIcon::State::warning}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace vantorel
