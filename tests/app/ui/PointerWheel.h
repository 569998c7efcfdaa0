// A turn of the mouse wheel as the application receives one from the
// pointer: the widget under the pointer gets it first, and while a widget
// leaves it unaccepted it goes on to the parent, up to the window. (An event
// sent straight to a widget stops at that widget, so tests of what the wheel
// reaches send it through here.)
#pragma once

#include <QApplication>
#include <QWheelEvent>
#include <QWidget>

namespace tandrel::test {

// Turns the wheel by `notches` (negative: down, towards the user) at `pos`
// of `widget`, which must be the visible widget under that point. Returns
// the widget that took it, or nullptr when none did.
inline QWidget* turnWheel(QWidget* widget, QPointF pos, int notches) {
  const QPointF global = widget->mapToGlobal(pos);
  for (QWidget* w = widget; w;) {
    QWheelEvent event(w->mapFromGlobal(global), global, QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &event);
    if (event.isAccepted()) return w;
    if (w->isWindow() || w->testAttribute(Qt::WA_NoMousePropagation)) break;
    w = w->parentWidget();
  }
  return nullptr;
}

}  // namespace tandrel::test
