# Sound: the system's playback endpoints on the PulseAudio server, the
# keyer's program sink and the capture of its sound for the card (keyer_audio,
# which the controller and the tests link).
add_library(keyer_audio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pulse_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_audio_endpoints.cpp
  ${CMAKE_CURRENT_LIST_DIR}/audio_endpoints_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_audio_sink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_fill_target.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_rate_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_audio_capture.cpp)
target_include_directories(keyer_audio PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(keyer_audio PUBLIC korvane_platform PkgConfig::PULSE Threads::Threads)

