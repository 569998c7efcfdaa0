#include "widgets/PopUpPicker.h"

#include <QWheelEvent>

namespace tandrel {

PopUpPicker::PopUpPicker(QWidget* parent) : QComboBox(parent) {
  // Clicks and Tab focus the list; the wheel does not.
  setFocusPolicy(Qt::StrongFocus);
}

// Ignored, the wheel goes on to the widgets the list lies in. An open list
// is a window of its own and scrolls its items itself.
void PopUpPicker::wheelEvent(QWheelEvent* event) { event->ignore(); }

}  // namespace tandrel
