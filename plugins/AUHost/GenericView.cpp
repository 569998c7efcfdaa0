/*
 * Builds a plain editor from what the unit reports: it reads the parameter list once, adds a
 * labelled slider and readout for each parameter whose info can be read, and writes slider moves
 * straight back to the unit. The callbacks keep the unit handle, so the view must be gone before
 * the unit is disposed of.
 */
#include "AUHost/GenericView.h"

#include <QFormLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>
#include <vector>

namespace qev {
namespace {
constexpr int kSteps = 1000;
}

GenericAUView::GenericAUView(au::UnitRef unit, const QString& title, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(title, this);
  QFont font = heading->font();
  font.setBold(true);
  heading->setFont(font);
  layout->addWidget(heading);
  auto* form = new QFormLayout();
  layout->addLayout(form);

  uint32_t bytes = 0;
  std::vector<au::ParameterID> ids;
  if (au::GetPropertyInfo(unit, au::kPropParameterList, au::kScopeGlobal, 0, &bytes, nullptr) == au::kAuNoErr &&
      bytes >= sizeof(au::ParameterID)) {
    ids.resize(bytes / sizeof(au::ParameterID));
    uint32_t size = static_cast<uint32_t>(ids.size() * sizeof(au::ParameterID));
    if (au::GetProperty(unit, au::kPropParameterList, au::kScopeGlobal, 0, ids.data(), &size) != au::kAuNoErr) {
      // The resize filled the list with zeros, which must not be taken for parameter IDs.
      ids.clear();
    }
  }
  for (au::ParameterID id : ids) {
    au::ParameterInfo info;
    uint32_t size = sizeof info;
    if (au::GetProperty(unit, au::kPropParameterInfo, au::kScopeGlobal, id, &info, &size) != au::kAuNoErr) continue;
    const float low = info.minValue;
    // An empty or reversed range gets a span of 1, because the slider position below is divided by
    // it.
    const float span = info.maxValue > info.minValue ? info.maxValue - info.minValue : 1.0f;
    float value = info.defaultValue;
    au::GetParameter(unit, id, au::kScopeGlobal, 0, &value);

    auto* slider = new QSlider(Qt::Horizontal, this);
    const QString name = QString::fromUtf8(info.name, static_cast<int>(strnlen(info.name, sizeof info.name)));
    slider->setObjectName(name);
    slider->setRange(0, kSteps);
    // Set before the connection is made, so building the view writes nothing to the unit. With a
    // range of -20 to 20, a value of 0 lands on step 500.
    slider->setValue(static_cast<int>(std::lround((value - low) / span * kSteps)));
    slider->setMinimumWidth(240);
    auto* readout = new QLabel(QString::number(value, 'f', 3), this);
    readout->setMinimumWidth(60);
    auto* row = new QHBoxLayout();
    row->addWidget(slider, 1);
    row->addWidget(readout);
    form->addRow(name, row);
    connect(slider, &QSlider::valueChanged, this, [unit, id, low, span, readout](int step) {
      const float v = low + span * static_cast<float>(step) / kSteps;
      au::SetParameter(unit, id, au::kScopeGlobal, 0, v);
      readout->setText(QString::number(v, 'f', 3));
    });
  }
  if (ids.empty()) layout->addWidget(new QLabel(tr("No parameters"), this));
  layout->addStretch(1);
}

}  // namespace qev
