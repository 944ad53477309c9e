# Sound: the system's playback endpoints on the PulseAudio server (keyer_audio,
# which the controller and the tests link).
add_library(keyer_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_audio_endpoints.cpp)
target_include_directories(keyer_audio PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(keyer_audio PUBLIC korvane_platform PkgConfig::PULSE)

