/*
 * Builds the update checker's message boxes and reports the answer through a callback. Both show
 * functions get a styled box from makeBox(), add their buttons, connect the callback and return at
 * once without waiting for the user. Each box frees itself on closing, and current_ holds the one
 * shown last.
 */
#include "shell/MessageBoxUpdateAlerts.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "ShellStyle.h"

namespace tandrel {

// The box has no parent and belongs to itself once shown: closing it deletes it. A caller that
// never shows the box would have to delete it.
QMessageBox* MessageBoxUpdateAlerts::makeBox(const QString& message, const QString& informativeText) {
  auto* box = new QMessageBox;
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->setWindowTitle(QStringLiteral("Tandrel"));
  shellstyle::applySheetLook(box, StudioTheme::chromeBg);
  const QIcon icon = QApplication::windowIcon();
  if (icon.isNull()) {
    box->setIcon(QMessageBox::Information);
  } else {
    box->setIconPixmap(icon.pixmap(64, 64));
  }
  box->setTextFormat(Qt::PlainText);
  box->setText(message);
  box->setInformativeText(informativeText);
  // The informative label would otherwise guess rich text from the server's
  // release notes and open the links in them.
  if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    informative->setTextFormat(Qt::PlainText);
    informative->setOpenExternalLinks(false);
    informative->setFont(studioFont(11.5));
    informative->setMinimumWidth(330);
  }
  // These label names are set inside Qt and are not part of its documented interface, so the
  // lookups tolerate null: the box then keeps its default fonts.
  if (auto* text = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    text->setFont(studioFont(13, QFont::Bold));
  }
  return box;
}

void MessageBoxUpdateAlerts::showStatus(const QString& text, std::function<void()> answered) {
  QMessageBox* box = makeBox(QStringLiteral("Tandrel Updates"), text);
  QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box->setDefaultButton(ok);
  box->setEscapeButton(ok);
  // finished() covers the button, Escape and the window's close button, so the callback runs
  // whichever way the box is dismissed. An empty callback is allowed.
  QObject::connect(box, &QMessageBox::finished, box, [answered = std::move(answered)] {
    if (answered) answered();
  });
  current_ = box;
  box->show();
  box->raise();
  box->activateWindow();
}

void MessageBoxUpdateAlerts::showUpdate(const QString& message, const QString& informativeText,
                                        std::function<void(Choice)> answered) {
  QMessageBox* box = makeBox(message, informativeText);
  // One role for all three, so they keep this order: the first answer, the
  // default, sits at the right end.
  QPushButton* skip = box->addButton(QStringLiteral("Skip This Version"), QMessageBox::ActionRole);
  QPushButton* later = box->addButton(QStringLiteral("Later"), QMessageBox::ActionRole);
  QPushButton* download = box->addButton(QStringLiteral("Download Update"), QMessageBox::ActionRole);
  box->setDefaultButton(download);
  box->setEscapeButton(later);
  QObject::connect(box, &QMessageBox::finished, box,
                   [box, download, skip, answered = std::move(answered)] {
                     const QAbstractButton* clicked = box->clickedButton();
                     // Starts at later so that anything but the two explicit buttons postpones the
                     // update. Escape, for example, counts as a click on Later, matches neither
                     // comparison and leaves Choice::later. Reading the box here is fine because
                     // closing only schedules its deletion.
                     Choice choice = Choice::later;
                     if (clicked == download) choice = Choice::download;
                     if (clicked == skip) choice = Choice::skip;
                     if (answered) answered(choice);
                   });
  current_ = box;
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace tandrel
