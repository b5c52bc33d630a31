#include "app/VantorelWindow.h"

#include "app/ShownText.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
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

// A site's name and origin in one line however long they are: cut with "…" where the line
// ends, and whole in its tooltip and for screen readers.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(const QString& text) {
    setTextFormat(Qt::PlainText);
    setText(text);
  }
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
    setToolTip(shown == text() ? QString() : text());
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  }
};

// A window's role for screen readers: Qt gives a plain top-level widget the role of a filler.
QAccessibleInterface* windowAccessible(const QString&, QObject* object) {
  if (auto* window = dynamic_cast<VantorelWindow*>(object))
    return new QAccessibleWidget(window, QAccessible::Window);
  return nullptr;
}

// A line of text with buttons at its right, clear of it.
QWidget* row(QLabel* label, std::initializer_list<QPushButton*> buttons) {
  auto* widget = new QWidget;
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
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
      siteScroll_(new QScrollArea),
      siteRows_(new QVBoxLayout),
      disconnectAll_(new QPushButton(MenuContent::kDisconnectAll)),
      openAtLogin_(new QCheckBox(MenuContent::kOpenAtLogin)),
      recentPages_(new QStackedWidget),
      noRecent_(plainLabel(MenuContent::kNoRecentAnswers)),
      recent_(new QTreeWidget),
      quit_(new QPushButton(MenuContent::kQuit)) {
  static const bool factory = (QAccessible::installFactory(windowAccessible), true);
  (void)factory;
  setWindowTitle(QStringLiteral("Vantorel"));
  status_->setWordWrap(true);

  sections_->addWidget(row(status_, {tryAgain_, stop_}));
  connect(tryAgain_, &QPushButton::clicked, this, [this] { actions_.tryAgain(); });
  connect(stop_, &QPushButton::clicked, this, [this] { actions_.stop(); });

  sections_->addWidget(row(claude_, {claudeButton_}));
  connect(claudeButton_, &QPushButton::clicked, this, [this] {
    if (claudeAction_) (actions_.*claudeAction_)();
  });

  auto* sitesLayout = new QVBoxLayout(sites_);
  auto* siteList = new QWidget;
  auto* siteListLayout = new QVBoxLayout(siteList);
  siteListLayout->setContentsMargins(0, 0, 0, 0);
  siteListLayout->addLayout(siteRows_);
  siteListLayout->addStretch(1);
  siteScroll_->setWidget(siteList);
  // The rows lie on the group's own background.
  siteScroll_->viewport()->setAutoFillBackground(false);
  siteList->setAutoFillBackground(false);
  siteScroll_->setWidgetResizable(true);
  siteScroll_->setFrameShape(QFrame::NoFrame);
  siteScroll_->setFocusPolicy(Qt::NoFocus);  // its buttons take the focus, not the list
  siteScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  siteScroll_->setFixedHeight(kSiteRowsShown *
                              (disconnectAll_->sizeHint().height() + siteRows_->spacing() + 2));
  sitesLayout->addWidget(siteScroll_);
  auto* allRow = new QHBoxLayout;
  allRow->addStretch(1);
  allRow->addWidget(disconnectAll_);
  sitesLayout->addLayout(allRow);
  sections_->addWidget(sites_);
  connect(disconnectAll_, &QPushButton::clicked, this, [this] { actions_.disconnectAll(); });

  // What happened since start: a list, not a log, so it holds no prompt and no answer.
  auto* recentBox = new QGroupBox(MenuContent::kRecentAnswers);
  auto* recentLayout = new QVBoxLayout(recentBox);
  noRecent_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  recentPages_->addWidget(noRecent_);
  recentPages_->addWidget(recent_);
  recentLayout->addWidget(recentPages_);
  recent_->setAccessibleName(MenuContent::kRecentAnswers);
  recent_->setHeaderLabels(MenuContent::kRecentColumns);
  recent_->setRootIsDecorated(false);
  recent_->setUniformRowHeights(true);
  recent_->setSelectionMode(QAbstractItemView::NoSelection);
  recent_->setMinimumHeight(160);
  recent_->header()->setStretchLastSection(false);
  recent_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  recent_->header()->setSectionResizeMode(1, QHeaderView::Stretch);  // the site
  sections_->addWidget(recentBox, 1);

  sections_->addWidget(openAtLogin_);
  // The tick shows the state the action leaves, not the click: a failed switch redraws
  // nothing, so the drawn state is put back at once and a success redraws it.
  connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) {
    openAtLogin_->setChecked(drawnLoginItem_);
    actions_.setLoginItem(on);
  });

  // Notes in the text colour: greyed as disabled they would be hard to read.
  QLabel* hint = plainLabel(QString::fromUtf8(kReopenHint));
  hint->setWordWrap(true);
  sections_->addWidget(hint);
  connect(quit_, &QPushButton::clicked, this, [this] { actions_.quit(); });
  QLabel* affiliation = plainLabel(MenuContent::kNotAffiliated);
  sections_->addWidget(row(affiliation, {quit_}));
  setFixedSize(sizeHint().expandedTo(kSize));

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
  orderFocus();
}

QString VantorelWindow::disconnectName(const PairingInfo& p) {
  return QStringLiteral("Disconnect \u201C") + shownText(QString::fromStdString(p.appName)) +
         QStringLiteral("\u201D (") + shownText(QString::fromStdString(p.origin)) +
         QStringLiteral(")");
}

void VantorelWindow::orderFocus() {
  std::vector<QWidget*> chain{tryAgain_, stop_, claudeButton_};
  chain.insert(chain.end(), siteButtons_.begin(), siteButtons_.end());
  chain.insert(chain.end(), {disconnectAll_, recent_, openAtLogin_, quit_});
  for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

void VantorelWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  for (QWidget* first : {static_cast<QWidget*>(tryAgain_), static_cast<QWidget*>(stop_),
                         static_cast<QWidget*>(claudeButton_), static_cast<QWidget*>(recent_),
                         static_cast<QWidget*>(openAtLogin_)}) {
    if (first->isVisibleTo(this)) {
      first->setFocus(Qt::ActiveWindowFocusReason);
      return;
    }
  }
}

void VantorelWindow::drawSites(const std::vector<PairingInfo>& pairings) {
  drawnPairings_ = pairings;
  siteLabels_.clear();
  siteButtons_.clear();
  // Later: a row may be going away from inside its own button's click.
  while (QLayoutItem* item = siteRows_->takeAt(0)) {
    item->widget()->hide();
    item->widget()->deleteLater();
    delete item;
  }
  if (pairings.empty()) siteRows_->addWidget(plainLabel(MenuContent::kNoSites));
  for (const PairingInfo& p : pairings) {
    auto* disconnect = new QPushButton(QStringLiteral("Disconnect\u2026"));
    disconnect->setAccessibleName(disconnectName(p));
    connect(disconnect, &QPushButton::clicked, this, [this, p] { actions_.disconnect(p); });
    siteButtons_.push_back(disconnect);
    QLabel* title = new ElidedLabel(MenuContent::siteTitle(p));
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
  recentPages_->setCurrentWidget(recent.empty() ? static_cast<QWidget*>(noRecent_) : recent_);
}

}  // namespace vantorel
