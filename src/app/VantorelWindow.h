// The Vantorel window: what the tray menu offers, for desktops without a tray or where a menu
// cannot open at the icon. Drawn from the same snapshot and actions as the menu.
#pragma once

#include "app/MenuContent.h"
#include "app/Snapshot.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

namespace vantorel {

class VantorelWindow : public QWidget {
 public:
  static constexpr const char* kReopenHint =
      "Closing this window leaves Vantorel running. To open it again, launch Vantorel again.";

  explicit VantorelWindow(MenuActions actions, QWidget* parent = nullptr);

  // Shows s; the rows of the sites are rebuilt only when the list changed.
  void draw(const AppSnapshot& s);

 private:
  void drawSites(const std::vector<PairingInfo>& pairings);
  void drawRecent(const std::vector<RunRecord>& recent);

  MenuActions actions_;
  // The sections, top to bottom, each a widget of its own.
  QVBoxLayout* sections_;
  QLabel* status_;
  QPushButton* tryAgain_;
  QPushButton* stop_;
  QLabel* claude_;
  QPushButton* claudeButton_;
  std::function<void()> MenuActions::*claudeAction_ = nullptr;
  QGroupBox* sites_;
  QVBoxLayout* siteRows_;
  QPushButton* disconnectAll_;
  QCheckBox* openAtLogin_;
  QLabel* noRecent_;
  QTreeWidget* recent_;  // newest first
  // The rows' labels with their sites: "last 5 min ago" is redrawn as the minutes pass.
  std::vector<std::pair<QLabel*, PairingInfo>> siteLabels_;
  std::optional<std::vector<PairingInfo>> drawnPairings_;
  std::optional<std::vector<RunRecord>> drawnRecent_;
  bool drawnLoginItem_ = false;
};

}  // namespace vantorel
