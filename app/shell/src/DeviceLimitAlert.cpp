/*
 * Shows the view model's device limit message in one message box. A change of the message queues
 * present(), which updates the box already open or makes a new one.
 */
#include "shell/DeviceLimitAlert.h"

#include <QMessageBox>
#include <QWidget>

#include "viewmodel/RouterViewModel.h"

namespace tandrel {

DeviceLimitAlert::DeviceLimitAlert(RouterViewModel& vm, QWidget* window) : QObject(window), vm_(vm), window_(window) {
  connect(&vm_, &RouterViewModel::deviceLimitMessageChanged, this, [this] {
    if (!vm_.deviceLimitMessage() || queued_) return;
    // After the action's own menu or sheet has closed.
    queued_ = true;
    QMetaObject::invokeMethod(this, [this] { present(); }, Qt::QueuedConnection);
  });
}

void DeviceLimitAlert::present() {
  queued_ = false;
  // Read again here, because the message may have changed or been cleared since the call was
  // queued.
  const auto& message = vm_.deviceLimitMessage();
  if (!message) return;
  const QString text = QString::fromStdString(*message);
  if (box_) {
    box_->setText(text);
    box_->raise();
    box_->activateWindow();
    return;
  }
  // A hidden or minimised window cannot carry a sheet, so the box then stands alone and blocks the
  // whole application.
  const bool overWindow = window_->isVisible() && !window_->isMinimized();
  auto* box = new QMessageBox(overWindow ? window_ : nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle(QStringLiteral("Tandrel"));
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  box->setStandardButtons(QMessageBox::Ok);
  box_ = box;
  if (overWindow) {
    box->open();
    return;
  }
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace tandrel
