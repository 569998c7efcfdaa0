#include "widgets/PopUpPicker.h"

#include <QStyleOptionComboBox>
#include <QWheelEvent>

#include "widgets/ElidedText.h"

namespace tandrel {

namespace {

// How many characters at the end of an item's text stay whole when the
// closed box shortens it (the detail after a device's name).
constexpr int kKeptEndRole = Qt::UserRole + 1;

}  // namespace

PopUpPicker::PopUpPicker(QWidget* parent) : QComboBox(parent) {
  // Clicks and Tab focus the list; the wheel does not.
  setFocusPolicy(Qt::StrongFocus);
}

void PopUpPicker::addItem(const QString& name, const QString& detail, const QVariant& data) {
  QComboBox::addItem(name + detail, data);
  setItemData(count() - 1, int(detail.size()), kKeptEndRole);
}

// The closed box shows the current item fitted to its text field, where the
// style would cut it at the field's edge, through a letter and without a
// sign that anything is missing.
void PopUpPicker::initStyleOption(QStyleOptionComboBox* option) const {
  QComboBox::initStyleOption(option);
  if (isEditable() || option->currentText.isEmpty()) return;
  QRect field = style()->subControlRect(QStyle::CC_ComboBox, option, QStyle::SC_ComboBoxEditField, this);
  if (!option->currentIcon.isNull()) field.setLeft(field.left() + option->iconSize.width() + 4);
  // A pixel each side, where some styles inset the text in the field.
  option->currentText = elideToWidth(QFontMetricsF(font()), option->currentText, field.width() - 2,
                                     Qt::ElideMiddle, itemData(currentIndex(), kKeptEndRole).toInt());
}

// Ignored, the wheel goes on to the widgets the list lies in. An open list
// is a window of its own and scrolls its items itself.
void PopUpPicker::wheelEvent(QWheelEvent* event) { event->ignore(); }

}  // namespace tandrel
