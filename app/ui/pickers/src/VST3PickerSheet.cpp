/*
 * Lists the VST3 plugins the view model knows, narrows them by category, manufacturer and search
 * text, and adds the clicked one as a node before closing. The constructor builds the widgets
 * once; afterwards the mode, search, chip and group controls change `mode_` or `filter_` and end
 * in refresh(). That method rebuilds `groups_` and `shown_` from the view model and gives the two
 * painted lists their row counts. Row painters and click handlers look rows up in those vectors by
 * index, so code that changes a vector must also set the matching row count.
 */
#include "pickers/VST3PickerSheet.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "pickers/PluginClassification.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioTheme.h"

namespace tandrel::pickers {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A panel painted as a rounded rectangle of one fill.
class RoundedPanel : public QWidget {
 public:
  RoundedPanel(QColor fill, double radius, QWidget* parent = nullptr)
      : QWidget(parent), fill_(std::move(fill)), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    p.fillPath(path, fill_);
  }

 private:
  QColor fill_;
  double radius_;
};

// A scroll area on a rounded panel.
QWidget* listPanel(QWidget* list, const QColor& fill, QScrollArea** areaOut = nullptr) {
  // The panel starts without a parent; the layout the caller adds it to gives it one, and with it
  // an owner.
  auto* panel = new RoundedPanel(fill, 6);
  auto* layout = new QVBoxLayout(panel);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* area = scrollArea(list, Qt::ScrollBarAsNeeded);
  layout->addWidget(area);
  if (areaOut) *areaOut = area;
  return panel;
}

void drawText(QPainter& p, const QRectF& r, const QString& text, const QFont& font, const QColor& colour,
              Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
  // Font and pen stay set on the painter afterwards, so a later call has to bring its own.
  p.setFont(font);
  p.setPen(colour);
  // Measured with the font that will draw it, so text wider than `r` ends in an ellipsis instead
  // of running into its neighbour.
  const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, r.width());
  p.drawText(r, int(align), shown);
}

}  // namespace

// ---- VST3PickerSheet ------------------------------------------------------------

VST3PickerSheet::VST3PickerSheet(RouterViewModel& vm, PresentationFlag& isPresented, QWidget* parent)
    : SheetDialog(isPresented, StudioTheme::chromeBg, parent), vm_(vm) {
  // "Cancel" has no keyboard shortcut: Escape leaves the sheet open.
  setEscapeCloses(false);
  setFixedSize(680, 470);
  auto* sheet = new QVBoxLayout(this);
  sheet->setContentsMargins(16, 16, 16, 16);
  sheet->setSpacing(12);

  // Title row.
  auto* titleRow = new QHBoxLayout();
  titleRow->setSpacing(8);
  auto* heading = new QHBoxLayout();
  heading->setSpacing(7);
  auto* fx = new SymbolView(QStringLiteral("fx"), 14, StudioTheme::vstAccent, QSize(18, 20));
  fx->setWeight(QFont::Bold);
  heading->addWidget(fx);
  heading->addWidget(textLabel(QStringLiteral("Plugin Browser"), 15, QFont::DemiBold, Qt::white));
  titleRow->addLayout(heading);
  titleRow->addStretch(1);
  spinner_ = new BusySpinner(13, this);
  titleRow->addWidget(spinner_);
  rescan_ = new QPushButton(QStringLiteral("Rescan"), this);
  styleDefaultButton(rescan_);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  styleDefaultButton(cancel_);
  titleRow->addWidget(rescan_);
  titleRow->addWidget(cancel_);
  sheet->addLayout(titleRow);

  // Control row.
  auto* controls = new QHBoxLayout();
  controls->setSpacing(10);
  QStringList modes;
  // The segments take the order of kBrowseModes, because the handler below turns a segment's index
  // back into a mode through the same array.
  for (BrowseMode mode : kBrowseModes) modes << browseModeRawValue(mode);
  mode_control_ = new SegmentedControl(modes, this);
  mode_control_->setFixedWidth(260);
  mode_control_->setAccessibleName(QStringLiteral("View"));
  controls->addWidget(mode_control_);
  search_ = textField(QStringLiteral("Search name, type, vendor..."), this);
  controls->addWidget(search_, 1);
  sheet->addLayout(controls);

  // Browse row.
  auto* browse = new QHBoxLayout();
  browse->setSpacing(10);
  // A widget of its own around title and list, so refresh() can hide the whole column with one
  // call and leave its width to the plugin pane.
  column_ = new QWidget(this);
  column_->setFixedWidth(195);
  auto* columnLayout = new QVBoxLayout(column_);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  columnLayout->setSpacing(6);
  columnTitle_ = textLabel(QString(), 11, QFont::DemiBold, StudioTheme::vstAccent);
  columnLayout->addWidget(columnTitle_);
  groupList_ = new PaintedList(26, 2, QMargins(4, 4, 4, 4));
  groupList_->paintRow = [this](QPainter& p, const QRect& r, int i) { paintGroupRow(p, r, i); };
  columnLayout->addWidget(listPanel(groupList_, black(0.28), &groupArea_), 1);
  browse->addWidget(column_);

  auto* pane = new QVBoxLayout();
  pane->setSpacing(6);
  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  title_ = textLabel(QString(), 11, QFont::DemiBold, grey(0.65));
  header->addWidget(title_);
  header->addStretch(1);
  chip_ = new QPushButton(this);
  // An auto-default button in a dialog can be pressed by Enter, which would drop a filter while
  // the user types a search.
  chip_->setAutoDefault(false);
  chip_->setFont(studioFont(10));
  chip_->setCursor(Qt::PointingHandCursor);
  chip_->setStyleSheet(QStringLiteral(
      "QPushButton { background: rgba(255,255,255,30); color: rgb(235,235,235); border: 1px solid rgba(255,255,255,40);"
      " border-radius: 4px; padding: 1px 6px; }"
      "QPushButton:pressed { background: rgba(255,255,255,56); }"));
  header->addWidget(chip_);
  count_ = textLabel(QString(), 10.5, QFont::Normal, grey(0.52), true);
  header->addWidget(count_);
  pane->addLayout(header);
  pluginList_ = new PaintedList(38, 0, QMargins(10, 6, 10, 6));
  pluginList_->paintRow = [this](QPainter& p, const QRect& r, int i) { paintPluginRow(p, r, i); };
  pane->addWidget(listPanel(pluginList_, black(0.25)), 1);
  browse->addLayout(pane, 1);
  sheet->addLayout(browse, 1);

  // Only asks the view model; the spinner, the disabled button and the new plugins follow through
  // the two view model signals connected below.
  connect(rescan_, &QPushButton::clicked, this, [this] { vm_.rescanVST3Plugins(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { dismiss(); });
  connect(mode_control_, &SegmentedControl::currentIndexChanged, this,
          [this](int index) { setMode(kBrowseModes[index]); });
  // Runs on each edit. The text narrows the plugin list alone: the groups and their counts are
  // built from all plugins.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    filter_.searchText = text;
    refresh();
  });
  // Lifts the filter that belongs to the other grouped mode: by category the manufacturer, by
  // manufacturer the category. The choice made in the visible column stays.
  connect(chip_, &QPushButton::clicked, this, [this] {
    if (mode_ == BrowseMode::byCategory) filter_.vendor = kAllFilter;
    if (mode_ == BrowseMode::byManufacturer) filter_.category = kAllFilter;
    refresh();
  });
  connect(groupList_, &PaintedList::rowClicked, this, [this](int index) {
    // Past this guard, a click sets the filter of the current mode and leaves the other one, so a
    // category and a manufacturer can apply together.
    if (index < 0 || std::size_t(index) >= groups_.size()) return;
    (mode_ == BrowseMode::byManufacturer ? filter_.vendor : filter_.category) = groups_[std::size_t(index)].name;
    refresh();
  });
  connect(pluginList_, &PaintedList::rowClicked, this, [this](int index) {
    if (index < 0 || std::size_t(index) >= shown_.size()) return;
    // A copy, not a reference: if adding the node makes the view model signal a changed plugin
    // list, refresh() replaces `shown_` while the call is still running.
    const VST3PluginDTO plugin = shown_[std::size_t(index)];
    vm_.addVST3Node(plugin);
    dismiss();
  });
  connect(&vm_, &RouterViewModel::vst3PluginsChanged, this, [this] { refresh(); });
  connect(&vm_, &RouterViewModel::isScanningVST3Changed, this, [this] { refresh(); });
  // Has to come last, since it touches widgets made all through the constructor; it also fills the
  // labels created blank.
  refresh();
}

// Switching between the two grouped modes keeps both filters, so a category picked first still
// narrows the list by manufacturer until the chip clears it. Only the mode without a column resets
// them, and the search text survives every switch.
void VST3PickerSheet::setMode(BrowseMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  if (mode == BrowseMode::all) {
    filter_.category = kAllFilter;
    filter_.vendor = kAllFilter;
  }
  refresh();
}

// Brings all widgets in line with the view model, `mode_` and `filter_`. It works from scratch
// each time, so it may be called after any change and in any number.
void VST3PickerSheet::refresh() {
  const bool scanning = vm_.isScanningVST3();
  spinner_->setVisible(scanning);
  rescan_->setEnabled(!scanning);

  const std::vector<VST3PluginDTO>& plugins = vm_.vst3Plugins();
  column_->setVisible(mode_ != BrowseMode::all);
  if (mode_ == BrowseMode::byManufacturer) {
    columnTitle_->setText(QStringLiteral("Manufacturer"));
    // A widget's palette can't be edited in place: the copy is changed and set back. The colour is
    // the accent that paintGroupRow() uses in the same mode.
    QPalette pal = columnTitle_->palette();
    pal.setColor(QPalette::WindowText, StudioTheme::sourceAccent);
    columnTitle_->setPalette(pal);
    groups_ = browserVendors(plugins);
  } else {
    columnTitle_->setText(QStringLiteral("Category (Type)"));
    QPalette pal = columnTitle_->palette();
    pal.setColor(QPalette::WindowText, StudioTheme::vstAccent);
    columnTitle_->setPalette(pal);
    // Without grouping the list is emptied as well as hidden, so no row of the earlier mode
    // remains to be clicked or painted.
    groups_ = mode_ == BrowseMode::byCategory ? browserCategories(plugins) : std::vector<BrowserGroup>{};
  }
  groupList_->setRowCount(int(groups_.size()));
  // A new selection can leave the row count as it was, so the repaint is asked for explicitly.
  groupList_->update();

  shown_ = browserFilteredPlugins(plugins, filter_);
  const BrowserHeader header = browserHeader(mode_, filter_);
  title_->setText(header.title);
  QString chip = header.chip;
  chip.replace(QLatin1Char('&'), QStringLiteral("&&"));  // a manufacturer's "&" is shown, not a mnemonic
  chip_->setText(chip);
  chip_->setVisible(!header.chip.isEmpty());
  count_->setText(QStringLiteral("%1 plugins").arg(qlonglong(shown_.size())));
  pluginList_->setRowCount(int(shown_.size()));
  pluginList_->update();
}

// Needs an index below the size of `groups_`, which holds as long as refresh() sets the row count
// from that vector.
void VST3PickerSheet::paintGroupRow(QPainter& p, const QRect& r, int index) const {
  const BrowserGroup& group = groups_[std::size_t(index)];
  const bool byVendor = mode_ == BrowseMode::byManufacturer;
  const QColor accent = byVendor ? StudioTheme::sourceAccent : StudioTheme::vstAccent;
  // Selection isn't stored by row but found by name, so it stays on its group when a rescan moves
  // the rows.
  const bool selected = (byVendor ? filter_.vendor : filter_.category) == group.name;
  if (selected) {
    QPainterPath path;
    path.addRoundedRect(QRectF(r), 5, 5);
    p.fillPath(path, withAlpha(accent, 0.22));
  }
  const QRectF inner = QRectF(r).adjusted(8, 5, -8, -5);
  const QString count = QString::number(group.count);
  const QFont countFont = studioMonoFont(10);
  // The count is measured first and the name gets what is left, less a gap of 8: with 160 units
  // inside and a count 14 wide, the name is elided at 138.
  const double countWidth = QFontMetricsF(countFont).horizontalAdvance(count);
  drawText(p, inner.adjusted(0, 0, -countWidth - 8, 0), group.name,
           studioFont(11.5, selected ? QFont::DemiBold : QFont::Normal), selected ? QColor(Qt::white) : grey(0.8));
  drawText(p, inner, count, countFont, selected ? accent : grey(0.48), Qt::AlignRight | Qt::AlignVCenter);
}

// Laid out from the right edge inwards, since version and category have to stay whole while name
// and manufacturer may be elided. The index must lie within `shown_`.
void VST3PickerSheet::paintPluginRow(QPainter& p, const QRect& r, int index) const {
  const VST3PluginDTO& plugin = shown_[std::size_t(index)];
  QRectF area = QRectF(r).adjusted(0, 3, 0, -3);
  // Right side: version, then the category capsule.
  double right = area.right();
  // Without a version the capsule moves to the right edge. With one, a right edge of 400 puts the
  // version at 352 to 400 and the capsule's end at 342.
  if (!plugin.version.empty()) {
    const QRectF version(right - 48, area.top(), 48, area.height());
    drawText(p, version, qs(plugin.version), studioMonoFont(10), grey(0.45), Qt::AlignRight | Qt::AlignVCenter);
    right = version.left() - 10;
  }
  const QString category = proToolsCategory(plugin);
  const QFont capsuleFont = studioFont(10, QFont::Medium);
  const double textWidth = QFontMetricsF(capsuleFont).horizontalAdvance(category);
  const double capsuleHeight = QFontMetricsF(capsuleFont).height() + 4;
  // Seven units of padding on either side of the text: a category 40 wide that ends at 342 gives a
  // capsule 54 wide, starting at 288.
  const QRectF capsule(right - textWidth - 14, area.center().y() - capsuleHeight / 2, textWidth + 14, capsuleHeight);
  QPainterPath pill;
  pill.addRoundedRect(capsule, capsuleHeight / 2, capsuleHeight / 2);
  p.fillPath(pill, withAlpha(StudioTheme::vstAccent, 0.22));
  drawText(p, capsule, category, capsuleFont, srgb(0.78, 0.68, 1.0), Qt::AlignCenter);
  // Left side: name over manufacturer.
  const QRectF texts(area.left(), area.top(), capsule.left() - 10 - area.left(), area.height());
  const QFont nameFont = studioFont(12.5, QFont::Medium);
  const QFont vendorFont = studioFont(11);
  const double nameHeight = QFontMetricsF(nameFont).height();
  const double vendorHeight = QFontMetricsF(vendorFont).height();
  // Centres both lines and the gap of 2 as one block. With a centre of 19 and line heights of 15
  // and 13, the name starts at 4 and the manufacturer at 21.
  const double top = texts.center().y() - (nameHeight + 2 + vendorHeight) / 2;
  drawText(p, QRectF(texts.left(), top, texts.width(), nameHeight), qs(plugin.name), nameFont, Qt::white);
  drawText(p, QRectF(texts.left(), top + nameHeight + 2, texts.width(), vendorHeight), cleanVendor(plugin), vendorFont,
           grey(0.6));
}

}  // namespace tandrel::pickers
