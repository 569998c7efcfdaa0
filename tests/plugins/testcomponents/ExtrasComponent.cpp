// A component library of the tests' own, loaded by the registry from a
// components folder: an echo-free "tap" effect that scales its input, with
// an editor view of its own that paints a known colour.

#include <dlfcn.h>

#include <QPainter>
#include <QWidget>

#include "ExtrasIds.h"
#include "au/EffectBase.h"

namespace {

// Declared ahead of its definition because Tap::viewFactory needs its address to learn which
// library file holds this code.
void* CreateTapView(au::UnitRef, double, double);

class Tap final : public au::EffectBase {
 public:
  explicit Tap(const au::ComponentDescription& d) : EffectBase(d, {{0, "Level", 0.0f, 1.0f, 0.25f}}) {}

 protected:
  au::Status process(const au::TimeStamp&, const float* const* in, float* const* out, uint32_t channels,
                     uint32_t frames) override {
    // Read once per block, so the whole block gets the same level: at 0.25 an input of 0.8 leaves
    // as 0.2.
    const float level = parameter(0);
    for (uint32_t c = 0; c < channels; ++c) {
      for (uint32_t i = 0; i < frames; ++i) out[c][i] = in[c][i] * level;
    }
    return au::kAuNoErr;
  }
  const au::ViewFactoryInfo* viewFactory() const override {
    static const char* const names[] = {"TandrelExtras_TapView", "TandrelExtras_Unused"};
    // The path is static because info below stores only the pointer from c_str(), and it must be
    // built before info. If dladdr finds nothing, dli_fname stays null and the path is empty.
    static const std::string path = [] {
      Dl_info info{};
      dladdr(reinterpret_cast<const void*>(&CreateTapView), &info);
      return std::string(info.dli_fname ? info.dli_fname : "");
    }();
    static const au::ViewFactoryInfo info{path.c_str(), 2, names};
    return &info;
  }
};

class TapView final : public QWidget {
 public:
  TapView() { resize(1400, 900); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(QRgb(tandrel_test::kExtrasPaint)));
  }
};

// The cast to QWidget* comes before the conversion to void*, which loses the type: whoever casts
// the pointer back to QWidget* then gets the right address.
void* CreateTapView(au::UnitRef, double, double) { return static_cast<QWidget*>(new TapView()); }

au::Unit* MakeTap(const au::ComponentDescription& d) { return new Tap(d); }

}  // namespace

// Exported under its plain C name, which must match the first string in Tap::viewFactory.
extern "C" __attribute__((visibility("default"))) const au::ViewFactory TandrelExtras_TapView{
    au::kViewFactoryVersion, CreateTapView};

extern "C" __attribute__((visibility("default"))) void AuComponentLibraryRegister() {
  au::RegisterComponent({au::kTypeEffect, tandrel_test::kExtrasSubType, tandrel_test::kExtrasMaker, 0, 0},
                        "Tandrel Extras: Level Tap", 0x030201, MakeTap);
}
