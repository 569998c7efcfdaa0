/*
 * Shows the setup checklist of the selected device as a card with "How to..." and dismiss buttons.
 * The slot listens to the view model and, through follow(), either fills its banner or hides
 * itself; the banner only draws, holds the labels and emits signals. A dismissal goes to the view
 * model with the id of the device on show, and the slot disappears only when follow() next finds
 * no guide.
 */
#include "pickers/PresetQuickGuideBanner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "pickers/PickerKit.h"
#include "pickers/PresetChecklist.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioTheme.h"

namespace tandrel::pickers {
namespace {

// Space around the card: 18 left and right, 2 below.
const QMargins kOuter(18, 0, 18, 2);

}  // namespace

PresetQuickGuideBanner::PresetQuickGuideBanner(QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  // Outer space plus the padding inside the card: 18 + 12 = 30 at the sides, 9 at the top and 2 +
  // 9 = 11 at the bottom. paintEvent takes off kOuter alone, so the two must change together.
  outer->setContentsMargins(kOuter.left() + 12, kOuter.top() + 9, kOuter.right() + 12, kOuter.bottom() + 9);
  outer->setSpacing(5);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  title_ = textLabel(QString(), 12, QFont::DemiBold, Qt::white);
  header->addWidget(title_);
  header->addStretch(1);
  howTo_ = new QPushButton(QStringLiteral("How to..."), this);
  howTo_->setAutoDefault(false);
  howTo_->setFont(studioFont(11, QFont::Medium));
  howTo_->setCursor(Qt::PointingHandCursor);
  howTo_->setStyleSheet(QStringLiteral(
      "QPushButton { background: rgba(255,255,255,30); color: rgb(235,235,235); border: 1px solid rgba(255,255,255,40);"
      " border-radius: 4px; padding: 1px 7px; }"
      "QPushButton:pressed { background: rgba(255,255,255,56); }"));
  header->addWidget(howTo_);
  auto* dismiss = new SymbolButton(QStringLiteral("xmark"), 10, grey(0.52), QSize(16, 16), QFont::DemiBold, this);
  dismiss->setToolTip(QStringLiteral("Dismiss Setup Instructions"));
  dismiss_ = dismiss;
  header->addWidget(dismiss_);
  outer->addLayout(header);

  auto* stepColumn = new QVBoxLayout();
  stepColumn->setSpacing(3);
  // The labels start empty and are filled by setDevice; the row count matches the four steps of
  // presetChecklistSteps.
  for (int i = 0; i < 4; ++i) {
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    QLabel* number = textLabel(QString(), 10.5, QFont::Bold, StudioTheme::sourceAccent, true);
    number->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QLabel* text = textLabel(QString(), 11, QFont::Normal, grey(0.8));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    row->addWidget(number, 0, Qt::AlignTop);
    row->addWidget(text, 1, Qt::AlignTop);
    stepColumn->addLayout(row);
    steps_.emplace_back(number, text);
  }
  outer->addLayout(stepColumn);
  // As tall as its wrapped texts, never stretched.
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Maximum);
  // Wrapped labels grow taller as the banner gets narrower, so layouts have to ask for the height
  // at a given width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);

  connect(howTo_, &QPushButton::clicked, this, &PresetQuickGuideBanner::openHowTo);
  connect(dismiss_, &QAbstractButton::clicked, this, &PresetQuickGuideBanner::dismissRequested);
}

void PresetQuickGuideBanner::setDevice(const VirtualDeviceModel& device, PresetGuideKind kind) {
  title_->setText(presetChecklistTitle(kind));
  const std::vector<ChecklistStep> steps = presetChecklistSteps(device, kind);
  // Bounded by both lists, so a differing number of steps leaves rows untouched or steps unshown
  // instead of reading past an end.
  for (std::size_t i = 0; i < steps_.size() && i < steps.size(); ++i) {
    steps_[i].first->setText(steps[i].number);
    steps_[i].second->setText(steps[i].text);
  }
  // New texts may wrap to another number of lines, so the layout has to ask for the size again.
  updateGeometry();
}

std::vector<std::pair<QString, QString>> PresetQuickGuideBanner::stepTexts() const {
  std::vector<std::pair<QString, QString>> texts;
  for (const auto& [number, text] : steps_) texts.emplace_back(number->text(), text->text());
  return texts;
}

void PresetQuickGuideBanner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset centres the one-pixel outline on whole pixels. In a banner 600 wide the
  // card runs from 18.5 to 581.5.
  const QRectF card = QRectF(rect().marginsRemoved(kOuter)).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(card, 10, 10);
  p.fillPath(path, StudioTheme::cardBg);
  p.setPen(QPen(white(0.09), 1));
  p.drawPath(path);
}

// ---- PresetChecklistSlot ------------------------------------------------------------

PresetChecklistSlot::PresetChecklistSlot(RouterViewModel& vm, QWidget* parent)
    : QWidget(parent), vm_(vm), banner_(new PresetQuickGuideBanner(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(banner_);
  connect(banner_, &PresetQuickGuideBanner::openHowTo, this, &PresetChecklistSlot::openHowTo);
  connect(banner_, &PresetQuickGuideBanner::dismissRequested, this, [this] {
    if (deviceId_) vm_.dismissPresetGuide(*deviceId_);
  });
  // devicesChanged covers edits to the device already on show, such as a new name or plugin; the
  // other signal covers a switch of device.
  connect(&vm_, &RouterViewModel::devicesChanged, this, [this] { follow(); });
  connect(&vm_, &RouterViewModel::selectedDeviceIdChanged, this, [this] { follow(); });
  follow();
}

void PresetChecklistSlot::follow() {
  const std::optional<VirtualDeviceModel> device = vm_.selectedDevice();
  std::optional<PresetGuideKind> kind;
  if (device && device->presetGuideKind) kind = PresetGuideKind::fromRawValue(*device->presetGuideKind);
  if (!device || !kind) {
    // Without an id, a dismiss request that still arrives does nothing.
    deviceId_.reset();
    setVisible(false);
    return;
  }
  deviceId_ = device->id;
  banner_->setDevice(*device, *kind);
  // Not yet placed in a page: showing it now would open a window of its own.
  if (!isWindow()) setVisible(true);
}

}  // namespace tandrel::pickers
