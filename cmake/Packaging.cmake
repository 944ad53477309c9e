# The Debian package (cpack -G DEB): every installed file of the tree, with the
# runtime libraries found by dpkg-shlibdeps and the packages the programs
# start or load at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "Korvane Trevalon")
set(CPACK_PACKAGE_CONTACT "Korvane Trevalon <engineering@korvane.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web page keyer for live video")
set(CPACK_PACKAGE_DESCRIPTION
"Halvorn renders a web page off-screen on a transparent background and plays it
out through a video card as keyed graphics, internal or external, at a key
level from 0 to 255. An operator drives it from its main window; a remote
client drives it over an authenticated WebSocket, for example with
halvorn-remote. Ulmiro sets the remote-control user, password and port.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Started or loaded at run time, so no library dependency names them: the X
# server of --headless and the sound elements of the page engine.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xvfb, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse, fonts-dejavu-core")
# The elements of the stream outputs' tried pipelines (SRT, MPEG-TS, H.264,
# AAC, FFV1, the X window): a stream output loads only those its own pipeline names.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav, gstreamer1.0-x")
include(CPack)
