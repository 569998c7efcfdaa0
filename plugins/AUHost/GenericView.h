#pragma once
// The generic editor of an audio unit: its name and a slider per parameter.

#include <QWidget>

#include "au/AudioUnits.h"

namespace qev {

class GenericAUView final : public QWidget {
  Q_OBJECT
 public:
  GenericAUView(au::UnitRef unit, const QString& title, QWidget* parent = nullptr);
};

}  // namespace qev
