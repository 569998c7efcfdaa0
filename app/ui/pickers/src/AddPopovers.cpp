/*
 * Builds the two popovers that add a source or an output to the device on the canvas. Each one
 * fills its list from the view model's current devices and applications, and rebuilds the rows
 * whenever the view model signals a change or, for sources, the search text changes. Coming on
 * screen asks the view model for a fresh discovery, whose results return through those same
 * signals. A click on an entry calls the view model first and then dismisses the popover by
 * clearing the presenter's flag.
 */
#include "pickers/AddPopovers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "viewmodel/RouterViewModel.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioTheme.h"

namespace tandrel::pickers {
namespace {

constexpr int kPopoverWidth = 315;
// The source list asks for this height whatever it holds, while the output list uses it as an
// upper limit.
constexpr int kListHeight = 310;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// An application's icon framed 20 x 20 with rounded corners.
class AppIconView : public QWidget {
 public:
  AppIconView(QImage image, QWidget* parent) : QWidget(parent), image_(std::move(image)) { setFixedSize(20, 20); }

 protected:
  // The clip must be set before the image is drawn, since it is what cuts the corners. The whole
  // image is scaled into the 20 x 20 square, with smooth filtering because icons usually come
  // larger.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 4, 4);
    p.setClipPath(clip);
    p.drawImage(QRectF(rect()), image_);
  }

 private:
  QImage image_;
};

// Header row: title, space, refresh button.
QHBoxLayout* headerRow(const QString& title, QAbstractButton*& refresh, QWidget* parent) {
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  row->addWidget(textLabel(title, 13, QFont::DemiBold, Qt::white, false, parent));
  row->addStretch(1);
  refresh = new SymbolButton(QStringLiteral("arrow.clockwise"), 11, grey(0.7), QSize(18, 18), QFont::Normal, parent);
  refresh->setToolTip(QStringLiteral("Refresh"));
  row->addWidget(refresh);
  return row;
}

// Two lines of text as one widget, so that a row can take them as a single item. The top line is
// white; only the lower one has a colour to choose.
QWidget* textStack(QWidget* parent, const QString& top, double topPx, QFont::Weight topWeight, const QString& bottom,
                   double bottomPx, const QColor& bottomColour) {
  auto* stack = new QWidget(parent);
  auto* column = new QVBoxLayout(stack);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(1);
  column->addWidget(textLabel(top, topPx, topWeight, Qt::white, false, stack));
  column->addWidget(textLabel(bottom, bottomPx, QFont::Normal, bottomColour, false, stack));
  return stack;
}

// The name of a device or an application in its row, shortened in its
// middle where the row is too narrow (names from one maker often differ only
// at their end); the row's tooltip tells the whole name.
void addName(RowButton* row, const QString& name) {
  // The stretch of 1 gives the name all the spare width, which pushes what is added after it to
  // the right edge without a separate stretch.
  row->add(new ElidedLabel(name, 12, QFont::Normal, Qt::white), 1);
  row->setToolTip(name);
}

// Takes a row out of its list now and deletes it once control returns to
// the event loop.
void retire(QVBoxLayout* list, QWidget* row) {
  // Leaving the layout at once keeps later index lookups right. The row is still a child of the
  // content widget until it is deleted, so without hiding it would stay painted at its old place.
  list->removeWidget(row);
  row->hide();
  row->deleteLater();
}

}  // namespace

// Expects a query already prepared by searchQuery(), as only the name is lower-cased here. A
// device without inputs is left out even when its name matches: for "usb", "USB Mic" with 2 inputs
// stays and "USB DAC" with 0 goes. The given order is kept.
std::vector<AudioDeviceDTO> filteredHardware(const std::vector<AudioDeviceDTO>& devices, const QString& query) {
  std::vector<AudioDeviceDTO> result;
  for (const AudioDeviceDTO& device : devices) {
    if (device.inputChannels < 1) continue;
    if (matchesQuery(query, qs(device.name))) result.push_back(device);
  }
  return result;
}

// The bundle ID counts as well as the name, so an application can be listed for a query that its
// visible name does not contain. The query must already be lower-cased, because only the texts it
// is compared with are lowered here.
std::vector<RunningAppDTO> filteredApps(const std::vector<RunningAppDTO>& apps, const QString& query) {
  std::vector<RunningAppDTO> result;
  for (const RunningAppDTO& app : apps) {
    if (query.isEmpty() || qs(app.name).toLower().contains(query) || qs(app.bundleID).toLower().contains(query)) {
      result.push_back(app);
    }
  }
  return result;
}

// Takes no query, as the output popover has no search field; one output channel is enough to be
// listed.
std::vector<AudioDeviceDTO> physicalOutputDevices(const std::vector<AudioDeviceDTO>& devices) {
  std::vector<AudioDeviceDTO> result;
  for (const AudioDeviceDTO& device : devices) {
    if (device.outputChannels > 0) result.push_back(device);
  }
  return result;
}

// ---- AddSourcePopover ----------------------------------------------------------

AddSourcePopover::AddSourcePopover(RouterViewModel& vm, PresentationFlag& isPresented, QWidget* parent, Frame frame)
    : PopoverPanel(isPresented, StudioTheme::chromeBg, parent, frame), vm_(vm) {
  setFixedWidth(kPopoverWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  // This call also sets refresh_, which the connections further down rely on.
  column->addLayout(headerRow(QStringLiteral("Add Audio Source"), refresh_, this));

  search_ = textField(QStringLiteral("Search apps or hardware..."), this);
  column->addWidget(search_);

  auto* content = new QWidget();
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(10);

  // The pass-through entry is built once and is not touched by the search: rebuild() removes only
  // the rows it made itself.
  auto* passThru = new RowButton(white(0.07), 5, QMargins(6, 6, 6, 6), 8, content);
  passThru->add(new SymbolView(QStringLiteral("arrow.triangle.2.circlepath"), 14, StudioTheme::virtualOutAccent,
                               QSize(20, 20)));
  passThru->add(textStack(passThru, QStringLiteral("Pass-Thru"), 12.5, QFont::Medium,
                          QStringLiteral("Receive audio sent into this virtual bus"), 10.5, grey(0.6)));
  passThru->addStretch();
  passThru_ = passThru;
  list_->addWidget(passThru_);

  hardwareTitle_ = textLabel(QStringLiteral("Hardware Inputs"), 11, QFont::DemiBold, StudioTheme::sourceAccent, false,
                             content);
  appsTitle_ = textLabel(QStringLiteral("Running Applications"), 11, QFont::DemiBold, StudioTheme::sourceAccent,
                         false, content);
  // The two titles stay in the layout for good and mark where rebuild() inserts rows: hardware
  // after the first, applications after the second.
  list_->addWidget(hardwareTitle_);
  list_->addWidget(appsTitle_);
  // Takes up the height left over, so that a short list stays at the top instead of spreading out.
  list_->addStretch(1);

  // The bar shows only while the list has more than the area's height, which
  // is less than 310 points where the window leaves the popover less room.
  auto* area = new PopoverList(content);
  // A fixed wish, not the content's height, so the popover does not change size as typing shortens
  // or lengthens the list.
  area->setWantedHeight(kListHeight);
  column->addWidget(area);

  connect(refresh_, &QAbstractButton::clicked, this, [this] { vm_.refreshDiscovery(); });
  connect(passThru_, &QAbstractButton::clicked, this, [this] {
    vm_.addPassThruSource();
    dismiss();
  });
  connect(search_, &QLineEdit::textChanged, this, [this] { rebuild(); });
  connect(&vm_, &RouterViewModel::audioDevicesChanged, this, [this] { rebuild(); });
  connect(&vm_, &RouterViewModel::runningAppsChanged, this, [this] { rebuild(); });
  // Discovery runs on appearing, not in the constructor, so a popover that is built but not yet
  // shown does not start it.
  connect(this, &PopoverPanel::appeared, this, [this] { vm_.refreshDiscovery(); });
  // Must come last, as it uses the search field, both titles and the pass-through entry. It shows
  // what the view model already knows, before any new discovery reports.
  rebuild();
}

// Falls back to a generic symbol when there is no image or the image is null. Both results take 20
// x 20, so names line up in either case. The widget has no parent yet; the row it is added to
// takes it over.
QWidget* AddSourcePopover::appIcon(const RunningAppDTO& app) {
  if (std::optional<QImage> image = vm_.iconForBundleID(app.bundleID); image && !image->isNull()) {
    return new AppIconView(*image, nullptr);
  }
  return new SymbolView(QStringLiteral("app.fill"), 18, srgb(0.557, 0.557, 0.576), QSize(20, 20));
}

// Discards every row made by the previous run and makes new ones from the current lists and query.
// built_ holds the rows of both sections for removal, while hardwareRows_ and appRows_ keep them
// apart; all three must be cleared together, or they would keep pointers to deleted rows.
void AddSourcePopover::rebuild() {
  // Rows go later: a row may be the sender of the click being handled.
  for (QWidget* widget : built_) retire(list_, widget);
  built_.clear();
  hardwareRows_.clear();
  appRows_.clear();
  // The content widget is not stored in a member, so it is reached through the pass-through entry,
  // which is its child.
  QWidget* content = passThru_->parentWidget();
  const QString query = searchQuery(search_->text());

  // Items go after the pass-through entry and each section title.
  const std::vector<AudioDeviceDTO> hardware = filteredHardware(vm_.audioDevices(), query);
  // A section without rows loses its title too. Hidden, the title still has its place in the
  // layout, so the lookup below keeps working.
  hardwareTitle_->setVisible(!hardware.empty());
  // With the pass-through entry at 0 and this title at 1, two devices go in at 2 and 3, which
  // moves the applications title from 2 to 4.
  int at = list_->indexOf(hardwareTitle_) + 1;
  for (const AudioDeviceDTO& device : hardware) {
    auto* row = new RowButton(white(0.05), 4, QMargins(6, 5, 6, 5), 8, content);
    row->add(new SymbolView(QStringLiteral("mic.fill"), 13, StudioTheme::sourceAccent, QSize(20, 16)));
    addName(row, qs(device.name));
    row->add(textLabel(QStringLiteral("%1 ch").arg(device.inputChannels), 10.5, QFont::Normal, grey(0.55), true));
    // The click handler holds its own copy of the device, so it does not depend on the view
    // model's list, which may have changed by then.
    connect(row, &QAbstractButton::clicked, this, [this, device] {
      vm_.addHardwareSource(device);
      dismiss();
    });
    list_->insertWidget(at++, row);
    hardwareRows_.push_back(row);
    built_.push_back(row);
  }

  const std::vector<RunningAppDTO> apps = filteredApps(vm_.runningApps(), query);
  appsTitle_->setVisible(!apps.empty());
  // Looked up afresh because the hardware rows have just moved this title: after two devices it is
  // at 4, so applications start at 5.
  at = list_->indexOf(appsTitle_) + 1;
  for (const RunningAppDTO& app : apps) {
    auto* row = new RowButton(white(0.05), 4, QMargins(6, 5, 6, 5), 8, content);
    row->add(appIcon(app));
    addName(row, qs(app.name));
    // Running audio only adds a mark at the right end of the row; silent applications are listed
    // and can be added just the same.
    if (app.isAudioRunning) {
      auto* dot = new QWidget();
      dot->setFixedSize(6, 6);
      dot->setObjectName(QStringLiteral("activeDot"));
      // A radius of 3 on a 6 x 6 widget makes a full circle.
      dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(StudioTheme::virtualOutAccent.name()));
      row->add(dot);
      row->add(textLabel(QStringLiteral("Active"), 10, QFont::Normal, StudioTheme::virtualOutAccent));
    }
    connect(row, &QAbstractButton::clicked, this, [this, app] {
      vm_.addApplicationSource(app);
      dismiss();
    });
    list_->insertWidget(at++, row);
    appRows_.push_back(row);
    built_.push_back(row);
  }
}

// ---- AddOutputPopover ----------------------------------------------------------

AddOutputPopover::AddOutputPopover(RouterViewModel& vm, PresentationFlag& isPresented, QWidget* parent, Frame frame)
    : PopoverPanel(isPresented, StudioTheme::chromeBg, parent, frame), vm_(vm) {
  setFixedWidth(kPopoverWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(10);
  column->addLayout(headerRow(QStringLiteral("Add Output Destination"), refresh_, this));

  auto* content = new QWidget();
  auto* items = new QVBoxLayout(content);
  items->setContentsMargins(0, 0, 0, 0);
  items->setSpacing(10);

  // The virtual output.
  auto* virtualGroup = new QVBoxLayout();
  virtualGroup->setSpacing(6);
  virtualGroup->addWidget(textLabel(QStringLiteral("Virtual Outputs (On Computer)"), 11, QFont::DemiBold,
                                    StudioTheme::virtualOutAccent, false, content));
  const QMargins entryPadding(8, 6, 8, 6);
  auto* stereo = new RowButton(withAlpha(StudioTheme::virtualOutAccent, 0.14), 5, entryPadding, 8, content);
  stereo->add(new SymbolView(QStringLiteral("cable.connector.horizontal"), 14, StudioTheme::virtualOutAccent,
                             QSize(20, 20)));
  {
    auto* stack = new QWidget();
    auto* lines = new QVBoxLayout(stack);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(1);
    lines->addWidget(textLabel(QStringLiteral("Add Stereo Virtual Channels (+2 ch)"), 12, QFont::Medium, Qt::white));
    // Left empty here, since its text depends on the selected device; rebuild() fills it in.
    stereoStatus_ = textLabel(QString(), 10, QFont::Normal, grey(0.58));
    lines->addWidget(stereoStatus_);
    stereo->add(stack);
  }
  stereo->addStretch();
  stereo_ = stereo;

  auto* mono = new RowButton(white(0.05), 5, entryPadding, 8, content);
  mono->add(new SymbolView(QStringLiteral("plus.circle"), 14, StudioTheme::virtualOutAccent, QSize(20, 20)));
  mono->add(textLabel(QStringLiteral("Add Mono Virtual Channel (+1 ch)"), 12, QFont::Normal, Qt::white));
  mono->addStretch();
  mono_ = mono;

  auto* enable = new RowButton(withAlpha(StudioTheme::virtualOutAccent, 0.16), 5, entryPadding, 8, content);
  enable->add(new SymbolView(QStringLiteral("cable.connector.horizontal"), 14, StudioTheme::virtualOutAccent,
                             QSize(20, 20)));
  enable->add(textStack(enable, QStringLiteral("Enable Virtual Output Bus"), 12, QFont::Medium,
                        QStringLiteral("Expose as CoreAudio virtual device to other apps"), 10, grey(0.58)));
  enable->addStretch();
  enable_ = enable;
  // All three entries are always in the layout, but rebuild() shows either the first two or the
  // third. Switching visibility instead of creating them anew keeps their connections and their
  // place.
  virtualGroup->addWidget(stereo_);
  virtualGroup->addWidget(mono_);
  virtualGroup->addWidget(enable_);
  items->addLayout(virtualGroup);

  auto* divider = new QFrame(content);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: rgba(255,255,255,26); border: none;"));
  items->addWidget(divider);

  // Physical outputs.
  physical_ = new QVBoxLayout();
  physical_->setSpacing(6);
  physical_->addWidget(textLabel(QStringLiteral("Physical Outputs (Hardware)"), 11, QFont::DemiBold,
                                 StudioTheme::physicalOutAccent, false, content));
  // Stays in the layout permanently and is only shown or hidden. It is also the way rebuild()
  // finds the content widget for new rows.
  emptyPhysical_ = textLabel(QStringLiteral("No physical hardware output devices found."), 11, QFont::Normal,
                             grey(0.52), false, content);
  emptyPhysical_->setContentsMargins(0, 4, 0, 4);
  physical_->addWidget(emptyPhysical_);
  items->addLayout(physical_);
  items->addStretch(1);

  // No height is asked for yet; the rebuild() at the end of the constructor sets the first one
  // through fitList().
  list_ = new PopoverList(content);
  column->addWidget(list_);
  // The content's height settles only after its rows show and take their
  // style: the list follows every change of it.
  content->installEventFilter(this);

  connect(refresh_, &QAbstractButton::clicked, this, [this] { vm_.refreshDiscovery(); });
  connect(stereo_, &QAbstractButton::clicked, this, [this] {
    vm_.addVirtualOutputChannels(2);
    dismiss();
  });
  connect(mono_, &QAbstractButton::clicked, this, [this] {
    vm_.addVirtualOutputChannels(1);
    dismiss();
  });
  connect(enable_, &QAbstractButton::clicked, this, [this] {
    vm_.setVirtualOutputEnabled(true, 2);
    dismiss();
  });
  connect(&vm_, &RouterViewModel::audioDevicesChanged, this, [this] { rebuild(); });
  // The entries for the virtual output and the status text come from the selected device, so both
  // a change in the devices and another selection call for a rebuild, not just new hardware.
  connect(&vm_, &RouterViewModel::devicesChanged, this, [this] { rebuild(); });
  connect(&vm_, &RouterViewModel::selectedDeviceIdChanged, this, [this] { rebuild(); });
  connect(this, &PopoverPanel::appeared, this, [this] { vm_.refreshDiscovery(); });
  rebuild();
}

// Sets the virtual entries from the selected device, then replaces the physical rows. With no
// device selected, or with its virtual output off, the enable entry shows; otherwise the two
// entries that add channels do.
void AddOutputPopover::rebuild() {
  const std::optional<VirtualDeviceModel> device = vm_.selectedDevice();
  const bool widen = device && device->virtualOutputEnabled;
  stereo_->setVisible(widen);
  mono_->setVisible(widen);
  enable_->setVisible(!widen);
  if (device) {
    stereoStatus_->setText(QStringLiteral("%1 \u2022 Currently %2 ch").arg(qs(device->name)).arg(device->outputChannels));
  }

  // Only the physical rows are retired; the heading and the empty note in the same layout stay, so
  // new rows can simply be appended after them.
  for (QAbstractButton* row : physicalRows_) retire(physical_, row);
  physicalRows_.clear();
  QWidget* content = emptyPhysical_->parentWidget();
  const std::vector<AudioDeviceDTO> outputs = physicalOutputDevices(vm_.audioDevices());
  emptyPhysical_->setVisible(outputs.empty());
  for (const AudioDeviceDTO& output : outputs) {
    auto* row = new RowButton(white(0.06), 5, QMargins(8, 6, 8, 6), 8, content);
    row->add(new SymbolView(QStringLiteral("hifispeaker.fill"), 13, StudioTheme::physicalOutAccent, QSize(20, 16)));
    addName(row, qs(output.name));
    row->add(textLabel(QStringLiteral("%1 ch").arg(output.outputChannels), 10.5, QFont::Normal, grey(0.55), true));
    // Copies the record, so a click still has its device after the view model's list is replaced.
    connect(row, &QAbstractButton::clicked, this, [this, output] {
      vm_.addPhysicalOutput(output);
      dismiss();
    });
    physical_->addWidget(row);
    physicalRows_.push_back(row);
  }
  // Fits the height to what is known now; later changes of the rows' size arrive through
  // eventFilter().
  fitList();
}

// The list grows with its content up to 310 points (less where the window
// leaves the popover less room).
void AddOutputPopover::fitList() {
  // Content of 180 points gives a list of 180, content of 500 gives 310 and scrolls.
  const int height = std::min(kListHeight, list_->widget()->sizeHint().height());
  // Stopping at an unchanged height matters because resizing can itself cause new layout requests,
  // which lead back here; without this check they could keep each other going.
  if (list_->wantedHeight() == height) return;
  list_->setWantedHeight(height);
  refit();
}

bool AddOutputPopover::eventFilter(QObject* watched, QEvent* event) {
  // Qt sends a layout request to the content when its layout has become out of date, for example
  // after rows were added, hidden or restyled. The event is only observed and goes on to the base
  // class, so the content still lays itself out.
  if (list_ && watched == list_->widget() && event->type() == QEvent::LayoutRequest) fitList();
  return PopoverPanel::eventFilter(watched, event);
}

}  // namespace tandrel::pickers
