/*
 * Shows the settings sheet: driver, window behaviour, audio engine and updates, each in its own
 * card. The section builders create the widgets and send user input to the view model or the
 * update checker; the sync functions copy state back into the widgets whenever those objects
 * signal a change. The widgets therefore hold no settings of their own. The builders must run
 * before the first sync, which uses the pointers they fill in.
 */
#include "shell/SettingsView.h"

#include "shell/AudioSystemNote.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "ShellStyle.h"
#include "shell/AppSignals.h"
#include "shell/UpdateChecker.h"
#include "viewmodel/RouterViewModel.h"
#include "widgets/PopUpPicker.h"
#include "widgets/StudioControls.h"
#include "widgets/StudioFonts.h"
#include "widgets/StudioSymbols.h"
#include "widgets/StudioTheme.h"

namespace tandrel {

using namespace shellstyle;

namespace {

const QColor kNotLoadedYellow = srgb(0.96, 0.78, 0.25);
const QColor kErrorRed = srgb(1.0, 0.45, 0.45);
const QColor kNoticeGreen = srgb(0.35, 0.88, 0.58);
const QColor kSystemRed = srgb(1.0, 0.27, 0.23);

// Gives a colour in style sheet form with alpha from 0 to 255, so opaque white becomes
// "rgba(255,255,255,255)". This keeps translucent fills, which a plain "#rrggbb" name would lose.
QString rgba(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Replaces just the text role in a copy of the label's palette, so its other colours stay as they
// were.
void setTextColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

// A button whose label is a row of a progress indicator (shown while busy)
// and a text; `fill` and `text` colour its look.
QPushButton* busyButton(const QColor& fill, const QColor& textColour, qreal scale, QLabel*& text,
                        BusySpinner*& busy) {
  auto* button = new QPushButton;
  // Push buttons in a dialog are otherwise auto-default, and Return could then press one of them
  // unintentionally.
  button->setAutoDefault(false);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 5px; }"
                                       "QPushButton:pressed { background: %2; }"
                                       "QPushButton:disabled { background: %3; }")
                            .arg(rgba(fill), rgba(fill.darker(125)), rgba(withAlpha(fill, 0.45))));
  // The text sits in a child label, not in the button's own text, so that the spinner can stand
  // beside it. The button owns both through this layout; the pointers handed back through the
  // reference parameters are valid as long as the button is.
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(11, 3, 11, 3);
  row->setSpacing(6);
  // The scale sets the spinner's size: 0.6 gives 12 pixels and 0.55 gives 11. It starts hidden and
  // takes no room in the row until a sync function shows it.
  busy = new BusySpinner(qRound(20 * scale));
  busy->setVisible(false);
  text = label(QString(), studioFont(13), textColour);
  // Lets the mouse through to the button, so a press on the words or the spinner counts as a press
  // on the button.
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  busy->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(busy);
  row->addWidget(text);
  return button;
}

// QPushButton computes its size from its own text, which is empty here, so the row's size has to
// be applied by hand. Call this after changing the label or the spinner's visibility, or the
// content may be cut off. The height is at least 22: a row of 140 by 18 gives a minimum of 140 by
// 22.
void fitToLayout(QPushButton* button) {
  // Brings the layout up to date first, so that the hint read next includes the latest text and
  // spinner state.
  button->layout()->activate();
  button->setMinimumSize(button->layout()->sizeHint().expandedTo(QSize(0, 22)));
}

QComboBox* picker(int width) {
  auto* box = new PopUpPicker;
  box->setFixedWidth(width);
  box->setFont(studioFont(13));
  return box;
}

}  // namespace

// ---- Small controls ---------------------------------------------------------------------------

SwitchToggle::SwitchToggle(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void SwitchToggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel is taken off each side so the smoothed outline stays within the widget.
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(track, track.height() / 2, track.height() / 2);
  painter.fillPath(path, isChecked() ? StudioTheme::sourceAccent : white(0.18));
  const qreal d = track.height() - 3;
  const qreal x = isChecked() ? track.right() - 1.5 - d : track.left() + 1.5;
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 1.5, d, d));
}

// ---- The sheet --------------------------------------------------------------------------------

QString SettingsView::driverStatusText(bool loaded, const QString& version) {
  // The version is ignored while the driver is not loaded. When loaded, "1.2" gives "HAL Driver
  // Active (v1.2)", and an empty version leaves out the brackets.
  if (!loaded) return QStringLiteral("Not Installed / Not Loaded");
  QString text = QStringLiteral("HAL Driver Active");
  if (!version.isEmpty()) text += QStringLiteral(" (v") + version + QLatin1Char(')');
  return text;
}

// Takes hertz and shows kilohertz with one decimal: 44100 becomes "44.1 kHz" and 48000 becomes
// "48.0 kHz".
QString SettingsView::sampleRateText(double rate) {
  return QString::asprintf("%.1f", rate / 1000.0) + QStringLiteral(" kHz");
}

// The view model and the updater are kept by reference and must outlive the dialog. Connections to
// them use the dialog as context, so they end when it is destroyed.
SettingsView::SettingsView(RouterViewModel& vm, UpdateChecker& updater, QWidget* parent)
    : QDialog(parent), vm_(vm), updater_(updater) {
  setWindowTitle(QStringLiteral("Settings"));
  setFixedSize(520, 500);
  applySheetLook(this, StudioTheme::chromeBg);
  // Default way to ask for the agreement sheet. It captures nothing of the dialog and the timer
  // belongs to AppSignals, so the request survives the dialog's closing; the 100 ms give this
  // sheet time to go away first.
  requestAgreement_ = [] {
    QTimer::singleShot(100, &AppSignals::instance(), [] { emit AppSignals::instance().openEulaSheet(); });
  };

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 18, 18, 18);
  root->setSpacing(14);

  auto* header = new QHBoxLayout;
  auto* title = new QHBoxLayout;
  title->setSpacing(8);
  title->addWidget(new SymbolView(QStringLiteral("gearshape.fill"), 16, StudioTheme::sourceAccent, QSize(18, 18)));
  title->addWidget(label(QStringLiteral("Settings"), studioFont(16, QFont::Bold), Qt::white));
  header->addLayout(title);
  header->addStretch(1);
  done_ = borderedButton(QStringLiteral("Done"));
  // Changes take effect as they are made, so there is nothing to accept: Done closes the sheet
  // along the same path as Escape.
  connect(done_, &QPushButton::clicked, this, &QDialog::reject);
  header->addWidget(done_);
  root->addLayout(header);
  root->addWidget(new Band(white(0.1), 1));

  auto* cards = new QWidget;
  auto* list = new QVBoxLayout(cards);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(14);
  list->addWidget(driverSection());
  list->addWidget(menuBarSection());
  list->addWidget(audioAndPluginsSection());
  list->addWidget(updatesAndLegalSection());
  list->addStretch(1);
  // The dialog has a fixed size, so the cards scroll while the header above them stays in place.
  root->addWidget(scrollArea(cards, StudioTheme::chromeBg), 1);

  // These signals share one full refresh. Several of them may arrive for a single install, in
  // whatever order, and the card still ends up matching the view model.
  connect(&vm_, &RouterViewModel::driverLoadedChanged, this, [this] { syncDriver(); });
  connect(&vm_, &RouterViewModel::driverVersionChanged, this, [this] { syncDriver(); });
  connect(&vm_, &RouterViewModel::driverInstallErrorChanged, this, [this] { syncDriver(); });
  connect(&vm_, &RouterViewModel::driverStatusNoticeChanged, this, [this] { syncDriver(); });
  connect(&vm_, &RouterViewModel::isInstallingDriverChanged, this, [this] { syncDriver(); });
  connect(&vm_, &RouterViewModel::isUninstallingDriverChanged, this, [this] { syncDriver(); });
  // setChecked() does not emit clicked(), the signal the switch writes back on, so this update
  // cannot loop into the view model.
  connect(&vm_, &RouterViewModel::keepInMenuBarWhenClosedChanged, this,
          [this] { keep_->setChecked(vm_.keepInMenuBarWhenClosed()); });
  connect(&vm_, &RouterViewModel::bufferSizeChanged, this, [this] { syncAudio(); });
  connect(&vm_, &RouterViewModel::sampleRateChanged, this, [this] { syncAudio(); });
  connect(&vm_, &RouterViewModel::vst3PluginsChanged, this, [this] { syncAudio(); });
  connect(&vm_, &RouterViewModel::isScanningVST3Changed, this, [this] { syncAudio(); });
  connect(&updater_, &UpdateChecker::isCheckingChanged, this, [this] { syncUpdates(); });
  connect(&updater_, &UpdateChecker::inlineStatusMessageChanged, this, [this] { syncUpdates(); });
  connect(&updater_, &UpdateChecker::availableUpdateChanged, this, [this] { syncUpdates(); });
  // Signals report later changes, so the starting state has to be read once by hand.
  syncDriver();
  keep_->setChecked(vm_.keepInMenuBarWhenClosed());
  syncAudio();
  syncUpdates();
}

// Wraps content in a titled card. Adding it to the column makes the card its parent, so the caller
// only has to place the returned card in a layout.
QWidget* SettingsView::sectionCard(const QString& title, const QString& symbol, QWidget* content) {
  auto* card = panel(10, StudioTheme::cardBg, white(0.08), 1);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(13, 13, 13, 13);
  column->setSpacing(10);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(7);
  titleRow->addWidget(new SymbolView(symbol, 12, StudioTheme::sourceAccent, QSize(14, 14), nullptr, QFont::DemiBold));
  titleRow->addWidget(label(title, studioFont(13, QFont::DemiBold), Qt::white));
  titleRow->addStretch(1);
  column->addLayout(titleRow);
  column->addWidget(content);
  return card;
}

QWidget* SettingsView::driverSection() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(8);
  // Colour and text are placeholders until syncDriver() runs at the end of the constructor.
  dot_ = new DotView(8, kNotLoadedYellow);
  status_ = label(QString(), studioFont(12.5, QFont::DemiBold), Qt::white);
  statusRow->addWidget(dot_);
  statusRow->addWidget(status_);
  statusRow->addStretch(1);
  column->addLayout(statusRow);
  column->addWidget(label(QStringLiteral("Installed in /Library/Audio/Plug-Ins/HAL/QEVVirodAzarov.driver so macOS "
                                         "apps can see your Tandrel virtual audio devices."),
                          studioFont(11), grey(0.66), true));
  error_ = label(QString(), studioFont(11), kErrorRed, true);
  // Lets the user select an error message and copy it.
  error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  notice_ = label(QString(), studioFont(11), kNoticeGreen, true);
  column->addWidget(error_);
  column->addWidget(notice_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  // The label is kept in installText_ because syncDriver() switches it between installing and
  // reinstalling. The uninstall label below stays the same, so a local pointer is enough to set it
  // once.
  install_ = busyButton(StudioTheme::sourceAccent, Qt::white, 0.6, installText_, installBusy_);
  connect(install_, &QPushButton::clicked, this, [this] { vm_.installDriver(); });
  QLabel* uninstallText = nullptr;
  uninstall_ = busyButton(white(0.16), kSystemRed, 0.6, uninstallText, uninstallBusy_);
  uninstallText->setText(QStringLiteral("Uninstall Driver..."));
  fitToLayout(uninstall_);
  // Unlike installing, which starts straight away, this goes through a confirmation first.
  connect(uninstall_, &QPushButton::clicked, this, [this] { confirmUninstall(); });
  buttons->addWidget(install_);
  buttons->addWidget(uninstall_);
  buttons->addStretch(1);
  column->addLayout(buttons);
  return sectionCard(QStringLiteral("Virtual CoreAudio Driver"), QStringLiteral("waveform.path.ecg"), content);
}

QWidget* SettingsView::menuBarSection() {
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(label(QStringLiteral("Hide to macOS Menu Bar when closing window"), studioFont(12, QFont::Medium),
                         Qt::white, true));
  texts->addWidget(label(QStringLiteral("When enabled, pressing the red close button hides Tandrel into the top menu "
                                        "bar icon. When disabled, it shrinks into the Dock icon while keeping audio "
                                        "active."),
                         studioFont(10.5), grey(0.62), true));
  row->addLayout(texts, 1);
  keep_ = new SwitchToggle;
  // clicked() carries the state after the flip: pressing a switch that is off passes true. It
  // comes from the user's action and not from setChecked().
  connect(keep_, &QAbstractButton::clicked, this, [this](bool on) { vm_.setKeepInMenuBarWhenClosed(on); });
  row->addWidget(keep_, 0, Qt::AlignTop);
  return sectionCard(QStringLiteral("Menu Bar & Window Behavior"), QStringLiteral("menubar.rectangle"), content);
}

QWidget* SettingsView::audioAndPluginsSection() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  auto* pickers = new QHBoxLayout;
  pickers->setSpacing(14);
  // Puts a small caption above a picker and returns the pair as one layout for the row.
  auto captioned = [](const QString& caption, QComboBox* box) {
    auto* stack = new QVBoxLayout;
    stack->setSpacing(4);
    stack->addWidget(label(caption, studioFont(10.5, QFont::Medium), grey(0.65)));
    stack->addWidget(box);
    return stack;
  };
  buffer_ = picker(150);
  buffer_->setAccessibleName(QStringLiteral("Buffer"));
  // Items are added in array order, so an item's index is also its index in kBufferOptions. The
  // handler below and syncAudio() rely on that, as they do for kSampleRateOptions; sorting or
  // inserting items in the picker alone would select wrong values.
  for (int frames : kBufferOptions) buffer_->addItem(QString::number(frames) + QStringLiteral(" samples"), frames);
  rate_ = picker(130);
  rate_->setAccessibleName(QStringLiteral("Rate"));
  for (double rate : kSampleRateOptions) rate_->addItem(sampleRateText(rate), rate);
  // activated() fires for a choice by the user and not for setCurrentIndex(), so syncAudio() can
  // move the selection without sending settings back. The view model takes buffer size and rate
  // together, hence the current value of the other one is passed along.
  connect(buffer_, &QComboBox::activated, this, [this](int index) {
    vm_.updateAudioSettings(kBufferOptions[index], vm_.sampleRate());
  });
  connect(rate_, &QComboBox::activated, this, [this](int index) {
    vm_.updateAudioSettings(vm_.bufferSize(), kSampleRateOptions[index]);
  });
  pickers->addLayout(captioned(QStringLiteral("Buffer Size"), buffer_));
  pickers->addLayout(captioned(QStringLiteral("Sample Rate"), rate_));
  pickers->addStretch(1);
  column->addLayout(pickers);
  // The note's label is created only if there is text, so the card has no empty line. audioSystem_
  // is not assigned otherwise.
  if (!audioSystemNote().isEmpty()) {
    audioSystem_ = label(audioSystemNote(), studioFont(10.5), grey(0.62), true);
    audioSystem_->setAccessibleName(QStringLiteral("Audio System"));
    column->addWidget(audioSystem_);
  }

  auto* plugins = new QHBoxLayout;
  pluginCount_ = label(QString(), studioFont(11), grey(0.72));
  QLabel* rescanText = nullptr;
  rescan_ = busyButton(white(0.16), Qt::white, 0.55, rescanText, rescanBusy_);
  rescanText->setText(QStringLiteral("Rescan Plugins"));
  connect(rescan_, &QPushButton::clicked, this, [this] { vm_.rescanVST3Plugins(); });
  plugins->addWidget(pluginCount_);
  plugins->addStretch(1);
  plugins->addWidget(rescan_);
  column->addLayout(plugins);
  return sectionCard(QStringLiteral("Audio Engine & Plugins"), QStringLiteral("slider.horizontal.3"), content);
}

QWidget* SettingsView::updatesAndLegalSection() {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  update_ = borderedButton(QStringLiteral("Check for Updates..."));
  // Holds the width of the longer caption, so the button does not shrink and move its neighbour
  // when syncUpdates() changes it to "Checking...".
  update_->setMinimumWidth(update_->sizeHint().width());
  connect(update_, &QPushButton::clicked, this, [this] { updater_.checkForUpdates(true); });
  agreement_ = borderedButton(QStringLiteral("View License Agreement (EULA)..."));
  connect(agreement_, &QPushButton::clicked, this, [this] { openAgreement(); });
  buttons->addWidget(update_);
  buttons->addWidget(agreement_);
  buttons->addStretch(1);
  column->addLayout(buttons);
  updateStatus_ = label(QString(), studioFont(11), grey(0.68), true);
  column->addWidget(updateStatus_);
  return sectionCard(QStringLiteral("License, Updates & Legal"), QStringLiteral("key.fill"), content);
}

// Rewrites the whole card from the view model, whichever signal arrived, so it can be called at
// any time once the widgets exist.
void SettingsView::syncDriver() {
  const bool loaded = vm_.driverLoaded();
  const bool installing = vm_.isInstallingDriver();
  const bool uninstalling = vm_.isUninstallingDriver();
  dot_->setColour(loaded ? StudioTheme::virtualOutAccent : kNotLoadedYellow);
  status_->setText(driverStatusText(loaded, QString::fromStdString(vm_.driverVersion())));
  // An absent error clears the label as well as hiding it, so no old message is left behind and
  // the row takes no space. The notice works the same way.
  error_->setText(QString::fromStdString(vm_.driverInstallError().value_or("")));
  error_->setVisible(vm_.driverInstallError().has_value());
  notice_->setText(QString::fromStdString(vm_.driverStatusNotice().value_or("")));
  notice_->setVisible(vm_.driverStatusNotice().has_value());
  installText_->setText(loaded ? QStringLiteral("Reinstall Virtual Driver") : QStringLiteral("Install Virtual Driver"));
  installBusy_->setVisible(installing);
  // Has to follow both the text and the spinner change, as each alters the width needed.
  fitToLayout(install_);
  // Installing and uninstalling exclude each other: while either runs, both buttons are off. When
  // idle without a loaded driver, Install is available and Uninstall is not; with one loaded, both
  // are.
  install_->setEnabled(!installing && !uninstalling);
  uninstallBusy_->setVisible(uninstalling);
  fitToLayout(uninstall_);
  uninstall_->setEnabled(loaded && !installing && !uninstalling);
}

void SettingsView::syncAudio() {
  // Stays at -1 if the current value is not among the options, and setCurrentIndex(-1) then clears
  // the selection instead of showing a wrong one.
  int bufferIndex = -1;
  for (int i = 0; i < int(std::size(kBufferOptions)); ++i) {
    if (kBufferOptions[i] == vm_.bufferSize()) bufferIndex = i;
  }
  int rateIndex = -1;
  for (int i = 0; i < int(std::size(kSampleRateOptions)); ++i) {
    // Exact comparison suits whole rates such as 44100, which a double holds precisely. A rate of
    // 44099.9 would match no option and leave the picker without a selection.
    if (kSampleRateOptions[i] == vm_.sampleRate()) rateIndex = i;
  }
  buffer_->setCurrentIndex(bufferIndex);
  rate_->setCurrentIndex(rateIndex);
  pluginCount_->setText(QString::number(qulonglong(vm_.vst3Plugins().size())) + QStringLiteral(" plugins indexed"));
  rescanBusy_->setVisible(vm_.isScanningVST3());
  fitToLayout(rescan_);
  // Disabled during a scan so that a second one cannot be started from here.
  rescan_->setEnabled(!vm_.isScanningVST3());
}

void SettingsView::syncUpdates() {
  update_->setText(updater_.isChecking() ? QStringLiteral("Checking...") : QStringLiteral("Check for Updates..."));
  update_->setEnabled(!updater_.isChecking());
  const QString& message = updater_.inlineStatusMessage();
  updateStatus_->setText(message);
  // Hidden when there is no message, so the card closes up below the buttons.
  updateStatus_->setVisible(!message.isEmpty());
  // The accent colour marks a status shown while an update is available; other messages return to
  // the grey the label was created with.
  setTextColour(updateStatus_, updater_.availableUpdate() ? StudioTheme::sourceAccent : grey(0.68));
}

void SettingsView::confirmUninstall() {
  // Does nothing while an earlier confirmation is still on screen, so two cannot stack up.
  if (alert_ && alert_->isVisible()) return;
  QApplication::setActiveWindow(window());
  auto* box = new QMessageBox(this);
  box->setIcon(QMessageBox::Warning);
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(QStringLiteral("Tandrel"));
  box->setText(QStringLiteral("Uninstall Virtual CoreAudio Driver?"));
  box->setInformativeText(QStringLiteral("This removes QEVVirodAzarov.driver from /Library/Audio/Plug-Ins/HAL/ and "
                                         "restarts macOS CoreAudio (coreaudiod). Active audio streams may briefly "
                                         "reset."));
  QPushButton* confirm = box->addButton(QStringLiteral("Uninstall Driver"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  // Return confirms. Escape picks Cancel, since it is the one button with the reject role.
  box->setDefaultButton(confirm);
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // open() below returns immediately, so the answer arrives through this signal. Comparing with
  // the confirm button means that Cancel, or closing the box, leaves the driver alone.
  connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
    if (clicked == confirm) vm_.uninstallDriver();
  });
  alert_ = box;
  box->open();
}

void SettingsView::openAgreement() {
  // The sheet is closed before the agreement is requested, so the two are not stacked. An empty
  // requestAgreement_ means the sheet just closes.
  reject();
  if (requestAgreement_) requestAgreement_();
}

}  // namespace tandrel
