// The full control surface of one mixer, shown under the canvas while the
// mixer is selected: an accent line, a header (name, bypass, close) and a
// horizontally scrolling row of four stereo pair groups (link button and two
// input strips with pan, fader, mute and decibel label each) and the master
// strip with its fader and the two output meters.
//
// It keeps no state: the canvas calls setMixer() after each change, and
// every control calls the view model; faders and pans never move by
// themselves.
#pragma once

#include <array>

#include "model/DeviceRecords.h"
#include "model/NodeRecords.h"
#include "widgets/CardFrame.h"

class QScrollArea;

namespace tandrel {

class DotView;
class LiveMixerChannelMeter;
class MixerPanSlider;
class MixerVerticalFader;
class StudioButton;
class StudioPanel;
class StudioText;
class StudioViewModel;

class MixerDrawerView : public CardFrame {
  Q_OBJECT
 public:
  MixerDrawerView(StudioViewModel& vm, const VirtualDeviceModel& device, const MixerNodeModel& mixer,
                  QWidget* parent = nullptr);

  void setMixer(const VirtualDeviceModel& device, const MixerNodeModel& mixer);
  const MixerNodeModel& mixer() const { return mixer_; }
  bool isActive() const { return device_.enabled && mixer_.enabled && !mixer_.bypassed; }

  // Parts, for tests.
  StudioText* nameText() const { return name_; }
  StudioButton* bypassButton() const { return bypass_; }
  StudioButton* closeButton() const { return close_; }
  StudioButton* linkButton(int pair) const { return pairs_[std::size_t(pair)].link; }
  StudioPanel* pairGroup(int pair) const { return pairs_[std::size_t(pair)].panel; }
  StudioButton* muteButton(int strip) const { return strips_[std::size_t(strip)].mute; }
  StudioText* stripNumber(int strip) const { return strips_[std::size_t(strip)].number; }
  MixerPanSlider* panSlider(int strip) const { return strips_[std::size_t(strip)].pan; }
  MixerVerticalFader* fader(int strip) const { return strips_[std::size_t(strip)].fader; }
  StudioText* dbLabel(int strip) const { return strips_[std::size_t(strip)].db; }
  MixerVerticalFader* masterFader() const { return masterFader_; }
  StudioText* masterLabel() const { return masterDb_; }
  LiveMixerChannelMeter* outputMeter(int channel) const { return meters_[std::size_t(channel)]; }
  QScrollArea* scrollArea() const { return scroll_; }

  // As wide as its whole row of strips; narrower, the row scrolls.
  QSize sizeHint() const override;

 private:
  struct Strip {
    StudioPanel* panel = nullptr;
    StudioText* number = nullptr;
    StudioButton* mute = nullptr;
    MixerPanSlider* pan = nullptr;
    MixerVerticalFader* fader = nullptr;
    StudioText* db = nullptr;
  };
  struct Pair {
    StudioPanel* panel = nullptr;
    StudioButton* link = nullptr;
  };
  // Builds the content of one input strip.
  QWidget* channelStrip(int chIdx, QWidget* parent);
  QWidget* masterStrip(QWidget* parent);
  void syncState();

  StudioViewModel& vm_;
  VirtualDeviceModel device_;
  MixerNodeModel mixer_;
  StudioText* name_ = nullptr;
  StudioButton* bypass_ = nullptr;
  StudioButton* close_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  std::array<Pair, 4> pairs_{};
  std::array<Strip, 8> strips_{};
  MixerVerticalFader* masterFader_ = nullptr;
  StudioText* masterDb_ = nullptr;
  std::array<LiveMixerChannelMeter*, 2> meters_{};
};

}  // namespace tandrel
