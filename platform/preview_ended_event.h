#pragma once

#include "platform/event.h"

namespace platform {

// The process-wide preview-ended event: auto-reset, created clear by the
// keyer's start-up before the main window runs and closed after it returns.
// The preview thread sets it when its thread object goes; the main window's
// close waits for it.
void createPreviewEndedEvent();
void closePreviewEndedEvent();
Event* previewEndedEvent();  // null outside that span

}  // namespace platform
