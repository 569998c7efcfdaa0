// Tells the user why a new virtual device was not added (the driver
// publishes a fixed number of devices): whenever the view model refuses
// one, an alert shows its message over the main window, or on its own while
// the window is hidden or minimised (the status menu applies presets
// without showing the window).
#pragma once

#include <QObject>
#include <QPointer>

class QMessageBox;
class QWidget;

namespace tandrel {

class RouterViewModel;

class DeviceLimitAlert : public QObject {
  Q_OBJECT
 public:
  // Lives as long as `window`.
  DeviceLimitAlert(RouterViewModel& vm, QWidget* window);

  // The alert while it is up.
  QMessageBox* alert() const { return box_; }

 private:
  void present();

  RouterViewModel& vm_;
  QWidget* window_;
  QPointer<QMessageBox> box_;
  bool queued_ = false;
};

}  // namespace tandrel
