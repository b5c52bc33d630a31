#include "app/VantorelWindow.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QTimer>

#include <chrono>
#include <initializer_list>

namespace vantorel {
namespace {

// Every label here may carry a page's text one day: never a rich-text guess.
QLabel* plainLabel(const QString& text = {}) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// A line of text with buttons at its right.
QWidget* row(QLabel* label, std::initializer_list<QPushButton*> buttons) {
  auto* widget = new QWidget;
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label, 1);
  for (QPushButton* button : buttons) layout->addWidget(button);
  return widget;
}

}  // namespace

VantorelWindow::VantorelWindow(MenuActions actions, QWidget* parent)
    : QWidget(parent),
      actions_(std::move(actions)),
      sections_(new QVBoxLayout(this)),
      status_(plainLabel()),
      tryAgain_(new QPushButton(MenuContent::kTryAgain)),
      stop_(new QPushButton(MenuContent::kStop)),
      claude_(plainLabel()),
      claudeButton_(new QPushButton),
      sites_(new QGroupBox(MenuContent::kConnectedSites)),
      siteRows_(new QVBoxLayout),
      disconnectAll_(new QPushButton(MenuContent::kDisconnectAll)),
      openAtLogin_(new QCheckBox(MenuContent::kOpenAtLogin)),
      noRecent_(plainLabel(MenuContent::kNoRecentAnswers)),
      recent_(new QTreeWidget) {
  setWindowTitle(QStringLiteral("Vantorel"));
  setMinimumWidth(640);

  sections_->addWidget(row(status_, {tryAgain_, stop_}));
  connect(tryAgain_, &QPushButton::clicked, this, [this] { actions_.tryAgain(); });
  connect(stop_, &QPushButton::clicked, this, [this] { actions_.stop(); });

  sections_->addWidget(row(claude_, {claudeButton_}));
  connect(claudeButton_, &QPushButton::clicked, this, [this] {
    if (claudeAction_) (actions_.*claudeAction_)();
  });

  auto* sitesLayout = new QVBoxLayout(sites_);
  sitesLayout->addLayout(siteRows_);
  auto* allRow = new QHBoxLayout;
  allRow->addStretch(1);
  allRow->addWidget(disconnectAll_);
  sitesLayout->addLayout(allRow);
  sections_->addWidget(sites_);
  connect(disconnectAll_, &QPushButton::clicked, this, [this] { actions_.disconnectAll(); });

  // What happened since start: a list, not a log, so it holds no prompt and no answer.
  auto* recentBox = new QGroupBox(MenuContent::kRecentAnswers);
  auto* recentLayout = new QVBoxLayout(recentBox);
  noRecent_->setEnabled(false);
  recentLayout->addWidget(noRecent_);
  recent_->setHeaderLabels(MenuContent::kRecentColumns);
  recent_->setRootIsDecorated(false);
  recent_->setUniformRowHeights(true);
  recent_->setSelectionMode(QAbstractItemView::NoSelection);
  recent_->setMinimumHeight(160);
  recent_->header()->setStretchLastSection(false);
  recent_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  recent_->header()->setSectionResizeMode(1, QHeaderView::Stretch);  // the site
  recentLayout->addWidget(recent_);
  sections_->addWidget(recentBox, 1);

  sections_->addWidget(openAtLogin_);
  // The tick shows the state the action leaves, not the click: a failed switch redraws
  // nothing, so the drawn state is put back at once and a success redraws it.
  connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
    openAtLogin_->setChecked(drawnLoginItem_);
    actions_.setLoginItem(on);
  });

  QLabel* hint = plainLabel(QString::fromUtf8(kReopenHint));
  hint->setWordWrap(true);
  hint->setEnabled(false);  // greyed, as a note
  sections_->addWidget(hint);
  auto* quit = new QPushButton(MenuContent::kQuit);
  connect(quit, &QPushButton::clicked, this, [this] { actions_.quit(); });
  QLabel* affiliation = plainLabel(MenuContent::kNotAffiliated);
  affiliation->setEnabled(false);
  sections_->addWidget(row(affiliation, {quit}));

  auto* clock = new QTimer(this);
  connect(clock, &QTimer::timeout, this, [this] {
    for (auto& [label, site] : siteLabels_) label->setText(MenuContent::siteTitle(site));
  });
  clock->start(std::chrono::minutes(1));
}

void VantorelWindow::draw(const AppSnapshot& s) {
  status_->setText(MenuContent::headLines(s).join(QLatin1Char('\n')));
  tryAgain_->setVisible(MenuContent::offersTryAgain(s));
  stop_->setVisible(!s.active.empty());

  MenuContent::ClaudeRow claude = MenuContent::claudeRow(s);
  claude_->setText(claude.text);
  claudeAction_ = claude.action;
  claudeButton_->setText(claude.button);
  claudeButton_->setVisible(claude.action != nullptr);

  if (drawnPairings_ != s.pairings) drawSites(s.pairings);
  if (drawnRecent_ != s.recent) drawRecent(s.recent);

  drawnLoginItem_ = s.loginItem;
  openAtLogin_->setChecked(s.loginItem);
}

void VantorelWindow::drawSites(const std::vector<PairingInfo>& pairings) {
  drawnPairings_ = pairings;
  siteLabels_.clear();
  // Later: a row may be going away from inside its own button's click.
  while (QLayoutItem* item = siteRows_->takeAt(0)) {
    item->widget()->hide();
    item->widget()->deleteLater();
    delete item;
  }
  if (pairings.empty()) siteRows_->addWidget(plainLabel(MenuContent::kNoSites));
  for (const PairingInfo& p : pairings) {
    auto* disconnect = new QPushButton(QStringLiteral("Disconnect\u2026"));
    disconnect->setAccessibleName(QStringLiteral("Disconnect ") + MenuContent::siteTitle(p));
    connect(disconnect, &QPushButton::clicked, this, [this, p] { actions_.disconnect(p); });
    QLabel* title = plainLabel(MenuContent::siteTitle(p));
    siteLabels_.emplace_back(title, p);
    siteRows_->addWidget(row(title, {disconnect}));
  }
  disconnectAll_->setVisible(!pairings.empty());
}

void VantorelWindow::drawRecent(const std::vector<RunRecord>& recent) {
  drawnRecent_ = recent;
  recent_->clear();
  for (auto r = recent.rbegin(); r != recent.rend(); ++r) {
    auto* item = new QTreeWidgetItem(recent_, MenuContent::recentRow(*r));
    item->setToolTip(1, item->text(1));
  }
  noRecent_->setVisible(recent.empty());
  recent_->setVisible(!recent.empty());
}

}  // namespace vantorel
