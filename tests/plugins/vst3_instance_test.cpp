// The VST 3 effect instance against the test bundles: loading, processing,
// parameters, bypass, latency, configuration, state and the editor.

#include <gtest/gtest.h>

#include "InstanceTestSupport.h"
#include "TestModules.h"
#include "VST3Host/VST3PluginInstance.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

using namespace tandrel_test;
using qev::VST3PluginInstance;

namespace {

// These paths are built before main runs, so BundlePath has to work without any fixture set up.
const std::string kGain = BundlePath("TandrelGain");
const std::string kLatency = BundlePath("TandrelLatency");
const std::string kMulti = BundlePath("TandrelMulti");
const std::string kQuirks = BundlePath("TandrelQuirks");

// The ASSERT macros return from this helper only: a mismatch stops the comparison at its first
// sample, but the calling test goes on. Channels and frames bound the comparison, so a buffer may
// hold more than is checked.
void ExpectScaled(const Planar& out, const Planar& in, float factor, int channels, int frames) {
  for (int c = 0; c < channels; ++c) {
    for (int f = 0; f < frames; ++f) {
      ASSERT_FLOAT_EQ(out.data[c][f], in.data[c][f] * factor) << "channel " << c << " frame " << f;
    }
  }
}

// Processes one stereo ramp and checks that the output is the input times
// `factor`.
void ExpectProcessedGain(VST3PluginInstance& instance, float factor) {
  // 32 frames stay well under the maximum of 512 that the callers load with, so the block reaches
  // the plug-in in one piece.
  const Planar in = Planar::Ramp(2, 32);
  Planar out(2, 32);
  instance.processBlock(in.in(), 2, out.out(), 2, 32);
  ExpectScaled(out, in, factor, 2, 32);
}

class GainInstance : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so the tests can rely on a loaded
  // instance at 48000 Hz, 512 frames and two channels.
  void SetUp() override { ASSERT_TRUE(gain.load(kGain, IdHex(kGainId), 48000, 512, 2)); }
  // Declared before the instance and so destroyed after it: the probe is still there while the
  // instance's destructor lets go of the plug-in.
  ModuleProbe probe{"TandrelGain"};
  VST3PluginInstance gain;
};

TEST_F(GainInstance, LoadsComponentAndConnectedController) {
  EXPECT_EQ(gain.name(), "Tandrel Gain");
  EXPECT_EQ(gain.uid(), IdHex(kGainId));
  EXPECT_EQ(gain.bundlePath(), kGain);
  EXPECT_EQ(gain.inputChannels(), 2);
  EXPECT_EQ(gain.outputChannels(), 2);
  EXPECT_EQ(gain.latencySamples(), 0);
  // The probe's counts are exact, so this also fails if an earlier test in the process left a
  // component, controller or connection behind.
  EXPECT_EQ(probe->componentsAlive, 1);
  EXPECT_EQ(probe->controllersAlive, 1);
  EXPECT_EQ(probe->connectedPairs, 1);
  // 0.5 is unity gain. The applied factor is twice the parameter value, so later tests expect 0.6
  // for 0.3 and 0.4 for 0.2.
  EXPECT_DOUBLE_EQ(probe->controllerValue, 0.5);  // the controller got the component's state
  EXPECT_EQ(probe->lastMaxBlock, 512);
  EXPECT_DOUBLE_EQ(probe->lastSampleRate, 48000.0);

  gain.unload();
  EXPECT_EQ(probe->componentsAlive, 0);
  EXPECT_EQ(probe->controllersAlive, 0);
  EXPECT_EQ(probe->connectedPairs, 0);
  gain.unload();  // harmless when empty
}

TEST(Instance, LoadFailuresKeepNothing) {
  ModuleProbe quirks("TandrelQuirks");
  std::string lower = IdHex(kGainId);
  // tolower is undefined for negative values other than EOF, and char may be signed, hence the
  // detour through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/Missing.vst3", VST3PluginInstance::kLazyLoadUid},
      {kGain, lower},                                   // case matters
      {kGain, IdHex(kMultiBetaId)},                     // not in this module
      {kGain, IdHex(kGainControllerId)},                // not an audio effect
      {BundlePath("TandrelNoEffect"), VST3PluginInstance::kLazyLoadUid},
      {kQuirks, IdHex(kQuirkNoProcessorId)},            // component without a processor
  };
  for (const auto& [path, uid] : cases) {
    // A new instance for each case, so nothing left from one failure can make the next case pass.
    // After a failed load it must look like one that was never loaded: no name, no state, and no
    // reconfiguration.
    VST3PluginInstance instance;
    EXPECT_FALSE(instance.load(path, uid, 48000, 512, 2)) << path << " " << uid;
    EXPECT_TRUE(instance.name().empty());
    EXPECT_EQ(instance.getStateBase64(), "");
    EXPECT_FALSE(instance.reconfigure(48000, 512));
  }
  // Checked after the last case has ended: a component that was created and then rejected for its
  // missing processor must have been released too.
  EXPECT_EQ(quirks->componentsAlive, 0);
}

TEST(Instance, LazyUidTakesTheFirstEffectClass) {
  VST3PluginInstance instance;
  ASSERT_TRUE(instance.load(kMulti, VST3PluginInstance::kLazyLoadUid, 44100, 256, 2));
  // The placeholder is replaced by the real class ID. The module lists Beta before Alpha, so a
  // choice by sorted name would give Multi Alpha here.
  EXPECT_EQ(instance.uid(), IdHex(kMultiBetaId));
  EXPECT_EQ(instance.name(), "Multi Beta");
  // Loading into an instance that already holds a plug-in replaces it, with no unload needed
  // first.
  ASSERT_TRUE(instance.load(kMulti, IdHex(kMultiGammaId), 44100, 256, 2));
  EXPECT_EQ(instance.name(), "multi gamma");
}

TEST_F(GainInstance, ProcessesWithQueuedParameterChanges) {
  const int frames = 256;
  const Planar in = Planar::Ramp(2, frames);
  Planar out(2, frames);
  gain.processBlock(in.in(), 2, out.out(), 2, frames);
  ExpectScaled(out, in, 1.0f, 2, frames);
  EXPECT_EQ(probe->lastNumSamples, frames);
  // Compared for equality, not bit by bit, so an additional flag in the process context fails the
  // test as well.
  EXPECT_EQ(probe->lastContextState,
            Steinberg::Vst::ProcessContext::kPlaying | Steinberg::Vst::ProcessContext::kTempoValid |
                Steinberg::Vst::ProcessContext::kTimeSigValid);
  EXPECT_DOUBLE_EQ(probe->lastTempo, 120.0);

  // Two edits of one parameter before a block arrive as one change with the
  // later value, at offset 0.
  probe->performEdit(0, 0.25);
  // The second edit replaces the first in the queue; it does not add a second point. 0.3 then
  // gives the factor 2 * 0.3 = 0.6.
  probe->performEdit(0, 0.3);
  gain.processBlock(in.in(), 2, out.out(), 2, frames);
  EXPECT_EQ(probe->lastChangeQueues, 1);
  EXPECT_EQ(probe->lastChangePoints, 1);
  EXPECT_EQ(probe->lastChangeOffset, 0);
  EXPECT_DOUBLE_EQ(probe->lastChangeValue, 0.3);
  ExpectScaled(out, in, 0.6f, 2, frames);

  // In place.
  Planar buffers = Planar::Ramp(2, frames);
  // This overload takes one set of channels as both input and output. No edit is pending any more;
  // the plug-in has kept 0.3, so the factor is still 0.6.
  gain.processBlock(buffers.out(), 2, frames);
  ExpectScaled(buffers, in, 0.6f, 2, frames);
}

TEST_F(GainInstance, BlocksLongerThanTheMaximumAreProcessedInSlices) {
  // These are the values SetUp loaded with. The call succeeds and the maximum block stays at 512,
  // on which the slice counts below depend.
  ASSERT_TRUE(gain.reconfigure(48000, 512));
  const int frames = 1300;
  const Planar in = Planar::Ramp(2, frames);
  // The fill value -7 marks samples that were not written, so a slice left out or put at the wrong
  // offset shows up in the comparison.
  Planar out(2, frames, -7.0f);
  const int before = probe->processCalls;
  gain.processBlock(in.in(), 2, out.out(), 2, frames);
  // 1300 frames split into 512 + 512 + 276, and the last call gets just the remainder.
  EXPECT_EQ(probe->processCalls - before, 3);
  EXPECT_EQ(probe->lastNumSamples, 1300 - 1024);
  ExpectScaled(out, in, 1.0f, 2, frames);
}

TEST_F(GainInstance, MissingChannelsReadSilenceAndWriteToScratch) {
  const int frames = 64;
  const Planar in = Planar::Ramp(1, frames);
  // Prefilled with -7 so that silence written by the plug-in can be told from a channel that was
  // left alone.
  Planar out(2, frames, -7.0f);
  gain.processBlock(in.in(), 1, out.out(), 2, frames);
  ExpectScaled(out, in, 1.0f, 1, frames);
  for (float sample : out.data[1]) ASSERT_EQ(sample, 0.0f);  // the second input was silence

  const Planar stereo = Planar::Ramp(2, frames);
  Planar one(1, frames);
  // The plug-in still produces two channels. The second has no buffer from the caller and must not
  // disturb the first.
  gain.processBlock(stereo.in(), 2, one.out(), 1, frames);
  ExpectScaled(one, stereo, 1.0f, 1, frames);

  // Null channel pointers count as missing; no frames or no outputs: nothing.
  const float* inputs[2] = {stereo.data[0].data(), nullptr};
  Planar partial(2, frames, -7.0f);
  gain.processBlock(inputs, 2, partial.out(), 2, frames);
  for (float sample : partial.data[1]) ASSERT_EQ(sample, 0.0f);
  // Taken before two calls that have nothing to process: zero frames, then no output array.
  // Neither may reach the plug-in.
  const int calls = probe->processCalls;
  gain.processBlock(stereo.in(), 2, partial.out(), 2, 0);
  gain.processBlock(stereo.in(), 2, nullptr, 2, frames);
  EXPECT_EQ(probe->processCalls, calls);
  // Side-chain buses get silence rather than empty channels.
  EXPECT_EQ(probe->sideBusChannelsRead, 1);
}

TEST_F(GainInstance, BypassLeavesTheOutputUntouched) {
  const int frames = 32;
  const Planar in = Planar::Ramp(2, frames);
  Planar out(2, frames, -7.0f);
  gain.setBypassed(true);
  EXPECT_TRUE(gain.isBypassed());
  const int calls = probe->processCalls;
  gain.processBlock(in.in(), 2, out.out(), 2, frames);
  EXPECT_EQ(probe->processCalls, calls);
  // Every sample still holds -7: bypass neither copies the input across nor writes silence. A
  // caller that wants the dry signal has to put it in the output itself.
  for (const auto& channel : out.data) {
    for (float sample : channel) ASSERT_EQ(sample, -7.0f);
  }
  gain.setBypassed(false);
  ExpectProcessedGain(gain, 1.0f);
}

TEST(Instance, ReportsAndFollowsLatency) {
  ModuleProbe probe("TandrelLatency");
  VST3PluginInstance delay;
  ASSERT_TRUE(delay.load(kLatency, IdHex(kLatencyId), 48000, 512, 2));
  EXPECT_EQ(delay.latencySamples(), 64);
  delay.setBypassed(true);
  // A bypassed instance delays nothing, so it reports 0 although the plug-in's own latency is
  // still 64.
  EXPECT_EQ(delay.latencySamples(), 0);
  delay.setBypassed(false);

  // The output is the input 64 samples later.
  Planar in(2, 128);
  // A single impulse at frame 0. The block of 128 frames is longer than the latency of 64, so the
  // impulse comes out within the same call.
  in.data[0][0] = 1.0f;
  Planar out(2, 128, -7.0f);
  delay.processBlock(in.in(), 2, out.out(), 2, 128);
  for (int f = 0; f < 128; ++f) ASSERT_EQ(out.data[0][f], f == 64 ? 1.0f : 0.0f) << f;

  // Only an announced latency change counts.
  probe->setLatency(128);
  // The plug-in already has its new latency at this point, but a restart for another reason does
  // not make the instance read it again, so 64 stands until the next call announces the change.
  probe->restartComponent(Steinberg::Vst::kParamValuesChanged);
  EXPECT_EQ(delay.latencySamples(), 64);
  probe->restartComponent(Steinberg::Vst::kLatencyChanged);
  EXPECT_EQ(delay.latencySamples(), 128);
}

TEST_F(GainInstance, Reconfigures) {
  // Rate 0 and a tiny block give the defaults.
  ASSERT_TRUE(gain.reconfigure(0, 16));
  EXPECT_DOUBLE_EQ(probe->lastSampleRate, 48000.0);
  // The requested 16 frames are raised to 32.
  EXPECT_EQ(probe->lastMaxBlock, 32);

  // The same values (the rate within 0.001 Hz) change nothing.
  ASSERT_TRUE(gain.reconfigure(44100, 256));
  // The counters are read after the switch to 44100 Hz and 256 frames, so they serve as the
  // baseline for both the call that changes nothing and the one that does.
  const int setups = probe->setupCalls;
  const int deactivations = probe->deactivations;
  // The rates differ by 0.0005 Hz, which is within the tolerance, and the block size is equal. The
  // call still reports success.
  EXPECT_TRUE(gain.reconfigure(44100.0005, 256));
  EXPECT_EQ(probe->setupCalls, setups);
  EXPECT_EQ(probe->deactivations, deactivations);

  // A new block size deactivates, sets up and activates again.
  const int activations = probe->activations;
  EXPECT_TRUE(gain.reconfigure(44100, 1024));
  EXPECT_EQ(probe->setupCalls, setups + 1);
  EXPECT_EQ(probe->deactivations, deactivations + 1);
  EXPECT_EQ(probe->activations, activations + 1);
  EXPECT_EQ(probe->lastMaxBlock, 1024);

  // The plug-in's own arrangement decides the channel counts.
  probe->setPreferredChannels(1);
  // A new preference takes effect only when the instance really reconfigures. Rate and block must
  // therefore differ from the last call, or it would return early with the old channel counts.
  ASSERT_TRUE(gain.reconfigure(96000, 128));
  EXPECT_EQ(gain.inputChannels(), 1);
  EXPECT_EQ(gain.outputChannels(), 1);
  const Planar in = Planar::Ramp(1, 128);
  Planar out(1, 128);
  gain.processBlock(in.in(), 1, out.out(), 1, 128);
  ExpectScaled(out, in, 1.0f, 1, 128);
  probe->setPreferredChannels(2);
  // 256 instead of 128 for the same reason: repeating 96000 and 128 would leave the instance in
  // mono.
  ASSERT_TRUE(gain.reconfigure(96000, 256));
  EXPECT_EQ(gain.outputChannels(), 2);
}

TEST(Instance, ArrangementFallbacks) {
  ModuleProbe probe("TandrelQuirks");
  struct Case {
    ClassId id;
    bool loads;
    // Expected on both input and output, and also after a failed load, where the counts of the
    // last arrangement tried remain.
    int channels;
    int setups;  // setupProcessing calls during load
  };
  // A refused setup is tried once more in stereo, which makes two calls. A refused activation is
  // not retried, so that case stops at one.
  const Case cases[] = {
      {kQuirkMonoId, true, 1, 1},               // states and accepts mono only
      {kQuirkSixId, true, 6, 1},                // states nothing: its 6 bus channels
      {kQuirkStereoFallbackId, true, 2, 2},     // sets up only after the stereo retry
      {kQuirkRefusesSetupId, false, 2, 2},      // refuses both tries
      {kQuirkRefusesActivationId, false, 2, 1}, // sets up, refuses activation
  };
  for (const Case& c : cases) {
    VST3PluginInstance instance;
    // The probe counts over all cases, so each case compares differences with a value taken at its
    // start.
    const int setups = probe->setupCalls;
    EXPECT_EQ(instance.load(kQuirks, IdHex(c.id), 48000, 512, 2), c.loads) << IdHex(c.id);
    EXPECT_EQ(probe->setupCalls - setups, c.setups) << IdHex(c.id);
    EXPECT_EQ(instance.inputChannels(), c.channels) << IdHex(c.id);
    EXPECT_EQ(instance.outputChannels(), c.channels) << IdHex(c.id);
    // A plug-in that failed its configuration is kept but never processes.
    Planar in = Planar::Ramp(c.channels, 64);
    Planar out(c.channels, 64, -7.0f);
    const int calls = probe->processCalls;
    instance.processBlock(in.in(), c.channels, out.out(), c.channels, 64);
    // One block of 64 frames fits the maximum of 512, so a working plug-in is called exactly once.
    EXPECT_EQ(probe->processCalls - calls, c.loads ? 1 : 0) << IdHex(c.id);
    if (!c.loads) {
      // Unlike the failures in LoadFailuresKeepNothing, the component stays alive and the name is
      // known. The one component counted is this instance's, as those of earlier cases are gone.
      EXPECT_EQ(probe->componentsAlive, 1);
      EXPECT_EQ(instance.name().empty(), false);
    }
  }
  EXPECT_EQ(probe->componentsAlive, 0);
}

TEST_F(GainInstance, StateRoundTripsIntoAFreshInstance) {
  probe->performEdit(0, 0.2);
  // An edit is only queued until a block carries it to the component, so this call has to come
  // before the state is read. 0.2 gives the factor 0.4.
  ExpectProcessedGain(gain, 0.4f);
  const std::string state = gain.getStateBase64();
  ASSERT_FALSE(state.empty());
  // Unloaded first so that the controller value read from the probe below belongs to the fresh
  // instance alone.
  gain.unload();

  VST3PluginInstance fresh;
  ASSERT_TRUE(fresh.load(kGain, IdHex(kGainId), 48000, 512, 2));
  EXPECT_DOUBLE_EQ(probe->controllerValue, 0.5);
  EXPECT_TRUE(fresh.setStateBase64(state));
  EXPECT_DOUBLE_EQ(probe->controllerValue, 0.2);  // the controller follows
  // Saving again gives the identical text, so restoring loses nothing and texts can be compared
  // directly.
  EXPECT_EQ(fresh.getStateBase64(), state);
  ExpectProcessedGain(fresh, 0.4f);

  // Refused texts leave the state as it was.
  for (const std::string& text : {std::string(), std::string("Zm9v\n"), std::string("Zm9v!A=="),
                                  std::string("AAAAAAAAAAAAAAAA")}) {
    // The four texts are empty, end in a line feed, contain a character outside the Base64
    // alphabet, and are well-formed Base64 that is not an acceptable state. The last gets past the
    // decoding and is still refused.
    EXPECT_FALSE(fresh.setStateBase64(text)) << text;
    EXPECT_EQ(fresh.getStateBase64(), state);
  }
}

TEST(Instance, StateWithoutAPluginOrWithoutContent) {
  VST3PluginInstance empty;
  EXPECT_EQ(empty.getStateBase64(), "");
  // The text is valid Base64, so it is refused for want of a plug-in and not for its form.
  EXPECT_FALSE(empty.setStateBase64("Zm9v"));

  ModuleProbe probe("TandrelQuirks");
  VST3PluginInstance stateless;
  ASSERT_TRUE(stateless.load(kQuirks, IdHex(kQuirkStatelessId), 48000, 512, 2));
  // An empty text is also what an instance without a plug-in returns, so a caller cannot tell the
  // two apart by the state alone.
  EXPECT_EQ(stateless.getStateBase64(), "");
}

TEST(Instance, PluginCallingAnUnloadedInstanceReachesNothing) {
  ModuleProbe probe("TandrelGain");
  probe->keepHandler = true;
  {
    // The inner scope destroys the instance while the plug-in still holds the handler it was
    // given.
    VST3PluginInstance gain;
    ASSERT_TRUE(gain.load(kGain, IdHex(kGainId), 48000, 512, 2));
  }
  // The plug-in kept its handler past the instance's end.
  probe->performEdit(0, 0.9);
  // Both calls arrive when the instance no longer exists, so the handler must not lead back to it.
  probe->restartComponent(Steinberg::Vst::kLatencyChanged);

  // Nothing of it reaches the next instance either.
  VST3PluginInstance next;
  ASSERT_TRUE(next.load(kGain, IdHex(kGainId), 48000, 512, 2));
  // Had the edit of 0.9 got through, the factor would be 1.8. 1.0 shows the default value.
  ExpectProcessedGain(next, 1.0f);
}

TEST(Instance, EditsQueuedForAnUnloadedPluginAreDropped) {
  ModuleProbe probe("TandrelGain");
  VST3PluginInstance gain;
  ASSERT_TRUE(gain.load(kGain, IdHex(kGainId), 48000, 512, 2));
  // No block follows, so the edit is still waiting when the second load replaces the plug-in.
  // Carried over, it would give the factor 0.2.
  probe->performEdit(0, 0.1);
  ASSERT_TRUE(gain.load(kGain, IdHex(kGainId), 48000, 512, 2));
  ExpectProcessedGain(gain, 1.0f);
}

TEST_F(GainInstance, EditorNeedsAWindowSystem) {
  // No QApplication in this process: the plug-in is not even asked for a view.
  const int views = probe->viewsCreated;
  gain.openEditor("Gain");
  EXPECT_EQ(probe->viewsCreated, views);
  EXPECT_FALSE(gain.isEditorOpen());
  // Closing an editor that was not opened has no effect, and without an editor there is no
  // thumbnail either.
  gain.closeEditor();
  EXPECT_TRUE(gain.getLastEditorThumbnailPNG().empty());

  VST3PluginInstance empty;
  // The same holds without a plug-in: the request is ignored.
  empty.openEditor("");
  EXPECT_FALSE(empty.isEditorOpen());
}

TEST(Instance, EmptyInstanceDoesNothing) {
  VST3PluginInstance empty;
  Planar out(2, 16, -7.0f);
  const Planar in = Planar::Ramp(2, 16);
  empty.processBlock(in.in(), 2, out.out(), 2, 16);
  // The output is left as it was, not silenced, just as under bypass.
  EXPECT_EQ(out.data[0][0], -7.0f);
  EXPECT_FALSE(empty.reconfigure(48000, 512));
  // Without a plug-in both counts are 2, so callers can size buffers before anything is loaded.
  EXPECT_EQ(empty.inputChannels(), 2);
  EXPECT_EQ(empty.outputChannels(), 2);
  EXPECT_EQ(empty.latencySamples(), 0);
  EXPECT_FALSE(empty.isBypassed());
}

}  // namespace
