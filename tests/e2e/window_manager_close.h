#pragma once

// Asks the top-level window of that title to close, the way a window manager
// does (WM_DELETE_WINDOW); false when no such window is found.
bool closeWindowNamed(const char* title);
