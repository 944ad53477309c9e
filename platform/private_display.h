#pragma once

// A private X server for a keyer that runs without a screen (--headless):
// Xvfb on a display number it picks itself, reachable only through its local
// socket and only with a cookie of this process, started before the toolkit
// opens a display and ended when the process ends.
//
// Invariants:
// 1. The X server is a child of this process and dies with it: its parent-death
//    signal is SIGTERM, so a keyer that is killed takes its X server along.
// 2. DISPLAY, XAUTHORITY and GDK_BACKEND name the private server from the moment
//    StartPrivateDisplay succeeds, so nothing of the process reaches another display.
// 3. At a normal exit and on SIGTERM, SIGINT or SIGHUP the server is stopped and
//    its cookie file removed.

namespace platform {

// Removes every "--headless" from the arguments (the keyer's own parser never
// sees it) and tells whether one was there.
bool TakeHeadlessOption(int& argc, char** argv);

// Starts the private X server and points the process at it. False, with the
// reason on stderr, when no X server could be started.
bool StartPrivateDisplay();

}  // namespace platform
