// The Vantorel window: what the tray menu offers, for desktops without a tray or where a menu
// cannot open at the icon. Drawn from the same snapshot and actions as the menu. It keeps one
// size whatever it shows, as a utility window does, so that tiling compositors float it, and
// tells assistive technology that it is a window.
#pragma once

#include "app/MenuContent.h"
#include "app/Snapshot.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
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
      "Closing this window leaves Vantorel running. To open it again, choose Open Vantorel in "
      "its tray menu, or launch Vantorel again.";
  // Its size, grown to what its rows need where fonts are larger; the site rows scroll past
  // kSiteRowsShown.
  static constexpr QSize kSize{680, 560};
  static constexpr int kSiteRowsShown = 4;

  explicit VantorelWindow(MenuActions actions, QWidget* parent = nullptr);

  // Shows s; the rows of the sites are rebuilt only when the list changed.
  void draw(const AppSnapshot& s);

  // The site's Disconnect… button as a screen reader names it.
  static QString disconnectName(const PairingInfo& p);

 protected:
  // Focus starts on the first control in reading order that changes nothing by itself.
  void showEvent(QShowEvent* event) override;

 private:
  // The keyboard moves through the controls as they are read: top to bottom, left to right.
  void orderFocus();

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
  QScrollArea* siteScroll_;
  QVBoxLayout* siteRows_;
  std::vector<QPushButton*> siteButtons_;
  QPushButton* disconnectAll_;
  QCheckBox* openAtLogin_;
  QStackedWidget* recentPages_;  // the list, or the line that says it is empty
  QLabel* noRecent_;
  QTreeWidget* recent_;  // newest first
  QPushButton* quit_;
  // The rows' labels with their sites: "last 5 min ago" is redrawn as the minutes pass.
  std::vector<std::pair<QLabel*, PairingInfo>> siteLabels_;
  std::optional<std::vector<PairingInfo>> drawnPairings_;
  std::optional<std::vector<RunRecord>> drawnRecent_;
  bool drawnLoginItem_ = false;
};

}  // namespace vantorel
