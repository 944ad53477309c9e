#pragma once

#include <xcb/xcb.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks the keyboard extension to report a held key as repeated key presses
// without a release before each. Non-zero when the server agreed.
int preview_set_detectable_auto_repeat(xcb_connection_t* connection);

#ifdef __cplusplus
}
#endif
