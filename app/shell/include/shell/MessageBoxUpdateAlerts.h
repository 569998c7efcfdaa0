// The update checker's alerts as application-modal message boxes. They do
// not block: each box is shown and its answer comes back through the
// continuation. Every text is shown as plain text, links never open.
#pragma once

#include <QMessageBox>
#include <QPointer>

#include "shell/UpdateChecker.h"

namespace tandrel {

class MessageBoxUpdateAlerts : public UpdateAlerts {
 public:
  void showStatus(const QString& text, std::function<void()> answered) override;
  void showUpdate(const QString& message, const QString& informativeText,
                  std::function<void(Choice)> answered) override;

  // The alert on screen, if any.
  QMessageBox* currentAlert() const { return current_; }

 private:
  QMessageBox* makeBox(const QString& message, const QString& informativeText);

  QPointer<QMessageBox> current_;
};

}  // namespace tandrel
