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

# Qt 6 for the plug-in editor windows, the view model and the user interface.
set(_tandrel_qt_users plugins app/viewmodel app/ui app/shell)
set(TANDREL_WITH_QT OFF)
foreach(_c IN LISTS _tandrel_qt_users)
  if(_c IN_LIST TANDREL_COMPONENTS)
    set(TANDREL_WITH_QT ON)
  endif()
endforeach()
if(TANDREL_WITH_QT)
  set(CMAKE_AUTOMOC ON)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg Network Test)
  find_package(X11 REQUIRED)
endif()
