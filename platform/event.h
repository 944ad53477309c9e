#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>

namespace platform {

// A signalling event with the semantics of Win32 events: an auto-reset event
// is cleared by the one wait it releases, a manual-reset event stays set until
// reset.
class Event {
 public:
  enum class Reset { Auto, Manual };

  explicit Event(Reset reset, bool initiallySet = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();

  // Waits until the event is set; without a time-out it waits for ever.
  // Returns false on time-out.
  bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Tests without waiting (an auto-reset event is cleared by a successful test).
  bool tryWait() { return wait(std::chrono::milliseconds(0)); }

  // Waits for any of the events; when several are set, the first listed wins and
  // only it is consumed. Returns its index, or -1 on time-out.
  static int waitAny(std::initializer_list<Event*> events,
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  bool takeLocked();

  const Reset m_reset;
  bool m_set;
};

}  // namespace platform
