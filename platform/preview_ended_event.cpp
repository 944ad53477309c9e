/*
 * Keeps one event behind an atomic pointer: creating again leaves the existing one, and closing
 * again deletes null, which does nothing.
 */
#include "platform/preview_ended_event.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<Event*> event{nullptr};
}

void createPreviewEndedEvent() {
  if (!event.load()) event.store(new Event(Event::Reset::Auto, false));
}

void closePreviewEndedEvent() { delete event.exchange(nullptr); }

Event* previewEndedEvent() { return event.load(); }

}  // namespace platform
