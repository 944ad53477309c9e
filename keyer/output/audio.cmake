# Sound: the system's playback endpoints on the PulseAudio server (keyer_audio,
# which the tests also link on their own) and the controller's audio operations.
add_library(keyer_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/pulse_audio_endpoints.cpp)
target_include_directories(keyer_audio PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(keyer_audio PUBLIC korvane_platform PkgConfig::PULSE)

target_sources(keyer_controller PRIVATE ${CMAKE_CURRENT_LIST_DIR}/audio_output.cpp)
target_link_libraries(keyer_controller PUBLIC keyer_audio)
