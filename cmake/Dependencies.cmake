find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
if(TANDREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TANDREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Folder of the VST 3 SDK interfaces and base library shipped by Debian.
set(TANDREL_VST3_SDK_DIR
    "/usr/share/juce/modules/juce_audio_processors/format_types/VST3_SDK"
    CACHE PATH "VST 3 SDK folder (interfaces and base library)")
