// Effects with awkward buses and setups.
#include "TestPluginKit.h"

namespace {
using namespace tandrel_test;

IPluginFactory* MakeQuirksFactory() {
  EffectConfig mono;
  mono.channels = 1;
  // Accepts one channel in and out and refuses other arrangements, leaving the channel counts as
  // configured.
  mono.accept = EffectConfig::Accept::MonoOnly;

  EffectConfig six;  // states no arrangement: its buses have 6 channels
  six.channels = 6;
  // getBusArrangement then fails, so the 6 can be learned only from getBusInfo.
  six.statesArrangement = false;
  six.accept = EffectConfig::Accept::Anything;

  EffectConfig stereoFallback;  // asks for 6 channels, but sets up only in stereo
  stereoFallback.channels = 6;
  stereoFallback.accept = EffectConfig::Accept::Anything;
  // An arrangement of 6 channels is accepted, but setupProcessing fails until both main buses have
  // been set to 2.
  stereoFallback.setupNeedsStereo = true;

  EffectConfig refusesSetup;
  refusesSetup.refusesSetup = true;

  EffectConfig refusesActivation;
  // Only switching on is refused; setActive(false) still succeeds.
  refusesActivation.refusesActivation = true;

  EffectConfig noProcessor;
  // queryInterface then denies IAudioProcessor, although the object implements it.
  noProcessor.hasProcessor = false;

  EffectConfig stateless;
  // getState reports success without writing a byte.
  stateless.writesState = false;

  EffectConfig sideChain;
  // Two mono side inputs after the main one, so getBusCount gives 3 inputs.
  sideChain.sideInputs = 2;

  return MakeFactory(3, kTestVendor,
                     {Effect(kQuirkMonoId, "Quirk Mono", "Fx", mono),
                      Effect(kQuirkSixId, "Quirk Six", "Fx|Surround", six),
                      Effect(kQuirkStereoFallbackId, "Quirk Stereo Fallback", "Fx", stereoFallback),
                      Effect(kQuirkRefusesSetupId, "Quirk Refuses Setup", "Fx", refusesSetup),
                      Effect(kQuirkRefusesActivationId, "Quirk Refuses Activation", "Fx", refusesActivation),
                      Effect(kQuirkNoProcessorId, "Quirk No Processor", "Fx", noProcessor),
                      Effect(kQuirkStatelessId, "Quirk Stateless", "Fx", stateless),
                      Effect(kQuirkSideChainId, "Quirk Side Chain", "Fx", sideChain)});
}
}  // namespace

TANDREL_TEST_MODULE(MakeQuirksFactory)
