#pragma once

// Asks the top-level window of that title and process to close, the way a
// window manager does (WM_DELETE_WINDOW); false when no such window is found.
// Other test programs on the same display have windows of the same title.
bool closeWindowNamed(const char* title, long pid);
