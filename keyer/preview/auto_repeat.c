/* In C: the keyboard extension's header does not compile as C++. */
#include "keyer/preview/auto_repeat.h"

#include <stdlib.h>

#include <xcb/xkb.h>

int preview_set_detectable_auto_repeat(xcb_connection_t* connection) {
  const uint32_t detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  xcb_xkb_per_client_flags_reply_t* reply = xcb_xkb_per_client_flags_reply(
      connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, detectable, detectable, 0, 0, 0),
      NULL);
  const int agreed = reply && (reply->value & detectable);
  free(reply);
  return agreed;
}
