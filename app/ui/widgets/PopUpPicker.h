// The drop-down list of the studio: a combo box that leaves the mouse wheel
// alone. A wheel turned while the pointer merely passes over a closed list
// scrolls what lies around it (a sheet, a popover's page) instead of
// stepping through the items: the value changes only when the list is
// opened and an item is chosen, or from the keyboard once the list has the
// focus (which the wheel never gives it).
#pragma once

#include <QComboBox>

namespace tandrel {

class PopUpPicker : public QComboBox {
  Q_OBJECT
 public:
  explicit PopUpPicker(QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

}  // namespace tandrel
