/*
 * Shows the license notice as a fixed-size dialog in one of two modes. As a gate it offers
 * agreeing or quitting and refuses Escape and window closes; as a reader it has a Close button and
 * behaves like a normal dialog. Agreeing stores the accepted version, runs the caller's callback
 * and then finishes the dialog, in that order. Declining leaves the dialog open and hands over to
 * the quit action.
 */
#include "shell/EULAView.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ShellStyle.h"
#include "shell/EULAStore.h"

namespace tandrel {

using namespace shellstyle;

// Heading and body of each card, in display order. The constructor makes one card per pair, so a
// section added here appears with no other change. Someone who has accepted is asked again when
// EULAStore::currentVersion() changes, not when this text does.
QList<QPair<QString, QString>> EULAView::sections() {
  return {
      {QStringLiteral("1. Grant of License"),
       QStringLiteral(
           "Tandrel, by Velmora Audio, is free software released under the GNU General Public "
           "License, version 3 or (at your option) any later version. You may install and run "
           "Tandrel and its virtual audio driver on any number of Linux computers, for any "
           "purpose. You do not need to accept this notice to receive or run a copy: accepting "
           "it only records that you have read it. The full license text comes with the "
           "software in the file LICENSE and is published at https://www.gnu.org/licenses/.")},
      {QStringLiteral("2. Restrictions"),
       QStringLiteral(
           "The license places no limit on running Tandrel. You may copy, modify and "
           "redistribute it, for free or for a fee, provided that you pass on the same freedoms: "
           "distribute it under the same license together with its complete source code, keep "
           "its copyright and license notices intact and mark your changes. You may not impose "
           "further restrictions on anyone's exercise of these rights. Effect plug-ins you load "
           "into Tandrel remain under their own makers' licenses.")},
      {QStringLiteral("3. No Guarantee of Updates or Ongoing Compatibility"),
       QStringLiteral(
           "Velmora Audio does not promise future versions, fixes, support, or compatibility "
           "with later Linux releases, audio systems, audio applications or plug-ins; any "
           "update is offered at its discretion. To tell you about updates, Tandrel asks the "
           "update server for the latest version number when it starts, every four hours while "
           "it runs, and whenever you ask. Apart from what any web request reveals, such as your "
           "network address, that request carries nothing about you, your devices or your "
           "projects, and Tandrel sends no other data anywhere.")},
      {QStringLiteral("4. Ownership"),
       QStringLiteral(
           "The copyright in Tandrel stays with Velmora Audio and the other contributors; the "
           "license grants you rights of use, not ownership of the software. What you make with "
           "it is yours. Your virtual devices, presets, settings, plug-in list and plug-in "
           "editor snapshots are stored only on this computer, in your user data folder "
           "(normally ~/.local/share/Tandrel) and in Tandrel's settings file (normally "
           "~/.config/Tandrel/Tandrel.conf), which also records that you read this notice and "
           "when updates were last checked.")},
      {QStringLiteral("5. Termination"),
       QStringLiteral(
           "Under the GNU General Public License, your rights to modify and distribute Tandrel "
           "end automatically if you convey or modify it in breach of the license, and are "
           "restored as section 8 of the license describes once the breach is cured. Nothing "
           "ends your right to run a copy you received lawfully. To remove Tandrel, uninstall "
           "the virtual driver from Settings, then delete the application and its data folder.")},
      {QStringLiteral("6. Disclaimer of Warranties"),
       QStringLiteral(
           "Tandrel is provided \"as is\", without warranty of any kind, either expressed or "
           "implied, including the implied warranties of merchantability and fitness for a "
           "particular purpose, to the extent permitted by applicable law. The entire risk as "
           "to the quality and performance of the software is with you.")},
      {QStringLiteral("7. Limitation of Liability"),
       QStringLiteral(
           "Unless required by applicable law or agreed to in writing, Velmora Audio and any "
           "other party who modifies or conveys Tandrel are not liable to you for damages, "
           "including any general, special, incidental or consequential damages arising out of "
           "the use or inability to use it, such as lost recordings, lost audio data or "
           "interrupted calls. Tandrel is given to you free of charge; keep backups of the "
           "recordings that matter to you.")},
      {QStringLiteral("8. Governing Law"),
       QStringLiteral(
           "This notice summarises your rights; the GNU General Public License, version 3 or "
           "later, is the agreement that governs the use, copying, modification and "
           "distribution of Tandrel. Where its disclaimer of warranty and limitation of "
           "liability cannot take effect under local law as written, reviewing courts apply "
           "the local law that most closely approximates them, as section 17 of the license "
           "provides.")},
  };
}

namespace {

QWidget* headerBar(QWidget* trailing) {
  auto* bar = new Band(StudioTheme::chromeBg, 0);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(18, 13, 18, 13);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(label(QStringLiteral("End User License Agreement"), studioFont(16, QFont::Bold), Qt::white));
  titles->addWidget(label(QString::fromUtf8("Tandrel by Velmora Audio \u2022 Please review before continuing"),
                          studioFont(11.5), grey(0.58)));
  // Adding the column to row also makes bar the parent of the labels, which were created without
  // one.
  row->addLayout(titles);
  row->addStretch(1);
  // The stretch before it pushes trailing to the right edge; a null trailing leaves that end
  // empty.
  if (trailing) row->addWidget(trailing);
  return bar;
}

QWidget* sectionCard(const QString& title, const QString& body) {
  auto* card = panel(8, StudioTheme::laneBg, white(0.06), 1);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(4);
  column->addWidget(label(title, studioFont(12.5, QFont::DemiBold), Qt::white, true));
  column->addWidget(label(body, studioFont(11.5), grey(0.72), true));
  return card;
}

}  // namespace

EULAView::EULAView(bool requiresAcceptance, Action onAccept, QWidget* parent)
    : QDialog(parent), requiresAcceptance_(requiresAcceptance), onAccept_(std::move(onAccept)) {
  setWindowTitle(QStringLiteral("End User License Agreement"));
  // Of the 580 pixels of width, 18 on each side go to the content margins and 12 on each side to
  // the card margins, which leaves 520 for text, before borders and a scroll bar.
  setFixedSize(580, 500);
  if (requiresAcceptance_) {
    // No close button: only the agreement's own buttons end the gate.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  }
  applySheetLook(this, StudioTheme::canvasBg);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  if (!requiresAcceptance_) {
    close_ = prominentButton(QStringLiteral("Close"), StudioTheme::sourceAccent);
    // Ends with Rejected, so closing the reader cannot be taken for agreement.
    connect(close_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  }
  stack->addWidget(headerBar(close_));
  stack->addWidget(new Band(black(0.6), 1));

  auto* content = new QWidget;
  auto* cards = new QVBoxLayout(content);
  cards->setContentsMargins(18, 18, 18, 18);
  cards->setSpacing(12);
  // The list returned by sections() lives until the loop ends, so the references into it stay
  // valid.
  for (const auto& [title, body] : sections()) cards->addWidget(sectionCard(title, body));
  // Takes up spare height below the last card, so the cards themselves are not pulled apart.
  cards->addStretch(1);
  // The stretch factor of 1 gives this area the height that the header and footer leave, so the
  // buttons stay in view while the text scrolls.
  stack->addWidget(scrollArea(content, StudioTheme::canvasBg), 1);

  if (requiresAcceptance_) {
    stack->addWidget(new Band(black(0.6), 1));
    auto* footer = new Band(StudioTheme::chromeBg, 0);
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(18, 12, 18, 12);
    decline_ = borderedButton(QStringLiteral("Decline & Quit"));
    agree_ = prominentButton(QStringLiteral("I Agree & Continue"), StudioTheme::sourceAccent);
    agree_->setDefault(true);  // Return
    row->addWidget(decline_);
    row->addStretch(1);
    row->addWidget(agree_);
    stack->addWidget(footer);
    connect(agree_, &QPushButton::clicked, this, &EULAView::agree);
    connect(decline_, &QPushButton::clicked, this, &EULAView::declineAndQuit);
    // With the focus on this button, Space agrees as well as Return.
    agree_->setFocus();
  }

  // Used for declining unless the owner sets an action of its own, as MainWindow does. The queued
  // call lets the click handler return first, and an event loop delivers it, which exit() needs:
  // without a running loop exit() does nothing.
  quit_ = [] {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                              Qt::QueuedConnection);
  };
}

void EULAView::agree() {
  // Stored before the callback, so code run from there already finds the agreement accepted.
  EULAStore::accept();
  if (onAccept_) onAccept_();
  // done() does not pass through reject(), which would refuse in gate mode.
  done(QDialog::Accepted);
}

// Nothing is stored and the dialog is not finished, so the gate stays up until the application
// ends, and the next launch asks again.
void EULAView::declineAndQuit() {
  if (quit_) quit_();
}

// QDialog calls this for the Escape key. In gate mode it returns without finishing the dialog, so
// the finished signal that lifts MainWindow's gate is not sent.
void EULAView::reject() {
  if (requiresAcceptance_) return;
  QDialog::reject();
}

void EULAView::closeEvent(QCloseEvent* event) {
  // Covers a close asked for by the window manager, which can come without a close button, for
  // instance from a keyboard shortcut.
  if (requiresAcceptance_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

}  // namespace tandrel
