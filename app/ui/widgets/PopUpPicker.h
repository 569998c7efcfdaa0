// The drop-down list of the studio: a combo box that leaves the mouse wheel
// alone and never cuts the item it shows.
//
// A wheel turned while the pointer merely passes over a closed list scrolls
// what lies around it (a sheet, a popover's page) instead of stepping through
// the items: the value changes only when the list is opened and an item is
// chosen, or from the keyboard once the list has the focus (which the wheel
// never gives it).
//
// A current item wider than the closed box (a long device name) keeps its
// start and its end and shows "…" for its middle, so two names that differ
// only near their end still read apart; a detail added after the name
// (" (2 ch)") stays whole. The open list is as wide as its widest item where
// the screen has the room, and shortens its items in the middle where not.
#pragma once

#include <QComboBox>

namespace tandrel {

class PopUpPicker : public QComboBox {
  Q_OBJECT
 public:
  explicit PopUpPicker(QWidget* parent = nullptr);

  using QComboBox::addItem;
  // Adds an item that reads `name` followed by `detail`, with `data` as its
  // value (Qt::UserRole). Short of room in the closed box, only the name
  // gives way.
  void addItem(const QString& name, const QString& detail, const QVariant& data);

 protected:
  void initStyleOption(QStyleOptionComboBox* option) const override;
  void wheelEvent(QWheelEvent* event) override;
};

}  // namespace tandrel
