#include "app/VantorelWindow.h"

#include <QHBoxLayout>

namespace vantorel {
namespace {

// Every label here may carry a page's text one day: never a rich-text guess.
QLabel* plainLabel(const QString& text = {}) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// A line of text with a button at its right.
QWidget* row(QLabel* label, QPushButton* button) {
  auto* widget = new QWidget;
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label, 1);
  layout->addWidget(button);
  return widget;
}

}  // namespace

VantorelWindow::VantorelWindow(MenuActions actions, QWidget* parent)
    : QWidget(parent),
      actions_(std::move(actions)),
      sections_(new QVBoxLayout(this)),
      status_(plainLabel()),
      tryAgain_(new QPushButton(MenuContent::kTryAgain)),
      claude_(plainLabel()),
      claudeButton_(new QPushButton),
      sites_(new QGroupBox(MenuContent::kConnectedSites)),
      siteRows_(new QVBoxLayout),
      disconnectAll_(new QPushButton(MenuContent::kDisconnectAll)),
      openAtLogin_(new QCheckBox(MenuContent::kOpenAtLogin)) {
  setWindowTitle(QStringLiteral("Vantorel"));
  setMinimumWidth(420);

  sections_->addWidget(row(status_, tryAgain_));
  connect(tryAgain_, &QPushButton::clicked, this, [this] { actions_.tryAgain(); });

  sections_->addWidget(row(claude_, claudeButton_));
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

  sections_->addWidget(openAtLogin_);
  // The tick shows the state the action leaves, not the click: a failed switch redraws
  // nothing, so the drawn state is put back at once and a success redraws it.
  connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
    openAtLogin_->setChecked(drawnLoginItem_);
    actions_.setLoginItem(on);
  });

  sections_->addStretch(1);
  QLabel* hint = plainLabel(QString::fromUtf8(kReopenHint));
  hint->setWordWrap(true);
  hint->setEnabled(false);  // greyed, as a note
  sections_->addWidget(hint);
  auto* quit = new QPushButton(MenuContent::kQuit);
  connect(quit, &QPushButton::clicked, this, [this] { actions_.quit(); });
  QLabel* affiliation = plainLabel(MenuContent::kNotAffiliated);
  affiliation->setEnabled(false);
  sections_->addWidget(row(affiliation, quit));
}

void VantorelWindow::draw(const AppSnapshot& s) {
  status_->setText(s.statusLine());
  tryAgain_->setVisible(MenuContent::offersTryAgain(s));

  MenuContent::ClaudeRow claude = MenuContent::claudeRow(s);
  claude_->setText(claude.text);
  claudeAction_ = claude.action;
  claudeButton_->setText(claude.button);
  claudeButton_->setVisible(claude.action != nullptr);

  if (drawnPairings_ != s.pairings) drawSites(s.pairings);

  drawnLoginItem_ = s.loginItem;
  openAtLogin_->setChecked(s.loginItem);
}

void VantorelWindow::drawSites(const std::vector<PairingInfo>& pairings) {
  drawnPairings_ = pairings;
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
    siteRows_->addWidget(row(plainLabel(MenuContent::siteTitle(p)), disconnect));
  }
  disconnectAll_->setVisible(!pairings.empty());
}

}  // namespace vantorel
