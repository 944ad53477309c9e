# The stream output driver: cards whose picture and sound go into GStreamer
# pipelines (SRT, files, windows). GStreamer and pixman, no GTK. It builds on
# the software card's display modes and frames in keyer_output; keyer_output
# never links it (the program registers it: keyer/app/card_drivers.h).
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET GLOBAL
  gstreamer-1.0>=1.22 gstreamer-app-1.0>=1.22 gstreamer-video-1.0>=1.22 gstreamer-audio-1.0>=1.22)

add_library(keyer_stream_output STATIC
  ${CMAKE_CURRENT_LIST_DIR}/stream_output_audio_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_output_background.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_output_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_output_compositor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_output_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_output_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_output_gst.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_output_pipeline.cpp
)
target_include_directories(keyer_stream_output PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(keyer_stream_output
  PUBLIC keyer_output korvane_platform PkgConfig::GSTREAMER PkgConfig::RAPIDJSON Threads::Threads
  PRIVATE PkgConfig::PIXMAN)
