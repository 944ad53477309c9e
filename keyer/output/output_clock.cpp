#include "keyer/output/output_clock.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

using Int128 = __int128;
constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kForever = std::numeric_limits<std::int64_t>::max();

// CLOCK_MONOTONIC in ns (the steady clock is that clock).
std::int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::time_point atNanos(std::int64_t nanos) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos));
}

Int128 floorDiv(Int128 a, Int128 b) {
  Int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Int128 ceilDiv(Int128 a, Int128 b) { return -floorDiv(-a, b); }

std::int64_t clampToInt64(Int128 value) {
  if (value > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (value < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// value in units of 1/from s as units of 1/to s, rounded down.
BMDTimeValue rescale(BMDTimeValue value, BMDTimeScale from, BMDTimeScale to) {
  if (from == to) return value;
  return clampToInt64(floorDiv(Int128(value) * to, from));
}

}  // namespace

OutputClock::OutputClock(OutputClockSink& sink) : m_sink(sink) {}

OutputClock::~OutputClock() {
  stop(0, nullptr, 0);
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  joinEndedThread(guard);
  IDeckLinkVideoOutputCallback* callback = m_callback;
  m_callback = nullptr;
  guard.unlock();
  if (callback) callback->Release();
}

HRESULT OutputClock::setFrameRate(BMDTimeValue frameDuration, BMDTimeScale timeScale) {
  if (frameDuration < 0 || timeScale < 0 || (frameDuration == 0) != (timeScale == 0)) return E_INVALIDARG;
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  if (m_running) return E_ACCESSDENIED;
  // Frames held for a start keep their place in time: their display times
  // are in the units of the rate they were scheduled under.
  for (Scheduled& s : m_scheduled)
    if (m_timeScale > 0 && timeScale > 0) s.displayTime = rescale(s.displayTime, m_timeScale, timeScale);
  m_frameDuration = frameDuration;
  m_timeScale = timeScale;
  return S_OK;
}

void OutputClock::setCompletionCallback(IDeckLinkVideoOutputCallback* callback) {
  if (callback) callback->AddRef();
  IDeckLinkVideoOutputCallback* old;
  {
    std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
    old = m_callback;
    m_callback = callback;
  }
  if (old) old->Release();
}

HRESULT OutputClock::scheduleFrame(IDeckLinkVideoFrame* frame, BMDTimeValue displayTime,
                                   BMDTimeValue displayDuration, BMDTimeScale timeScale) {
  if (!frame) return E_POINTER;
  if (timeScale <= 0 || displayDuration <= 0) return E_INVALIDARG;
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  if (m_frameDuration <= 0) return E_ACCESSDENIED;
  if (m_scheduled.size() + (m_onAir ? 1 : 0) >= kMaxBufferedFrames) return E_OUTOFMEMORY;
  frame->AddRef();
  m_scheduled.push_back(Scheduled{frame, rescale(displayTime, timeScale, m_timeScale), m_scheduleOrder++});
  return S_OK;
}

HRESULT OutputClock::start(BMDTimeValue playbackStartTime, BMDTimeScale timeScale, double playbackSpeed) {
  if (timeScale <= 0 || playbackSpeed != 1.0) return E_INVALIDARG;
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  if (m_running || onClockThread()) return E_ACCESSDENIED;
  // Joining lets go of the lock, so another start may come first.
  while (m_thread.joinable()) {
    joinEndedThread(guard);
    if (m_running) return E_ACCESSDENIED;
  }
  m_unitScale = m_timeScale > 0 ? m_timeScale : timeScale;
  const std::uint64_t starts = m_stats.playbackStarts + 1;
  m_stats = OutputClockStatistics{};
  m_stats.running = true;
  m_stats.playbackStarts = starts;
  m_stats.frameDuration = m_frameDuration;
  m_stats.timeScale = m_unitScale;
  m_stats.playbackStartTime = rescale(playbackStartTime, timeScale, m_unitScale);
  m_stats.playbackTime = m_stats.playbackStartTime;
  m_running = true;
  m_stopNow = false;
  m_haveStopTime = false;
  m_threadDone = false;
  m_startNanos = monotonicNanos();
  m_thread = std::thread([this] { run(); });
  m_threadId = m_thread.get_id();
  return S_OK;
}

HRESULT OutputClock::stop(BMDTimeValue stopPlaybackAtTime, BMDTimeValue* actualStopTime, BMDTimeScale timeScale) {
  if (stopPlaybackAtTime != 0 && timeScale <= 0) return E_INVALIDARG;
  const auto toCaller = [&](BMDTimeValue units) {
    return timeScale > 0 && m_unitScale > 0 ? rescale(units, m_unitScale, timeScale) : units;
  };
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  if (!m_running) {
    // Frames held for a start that never came; a thread still making its
    // last callbacks finishes first, so that callbacks never overlap.
    if (!onClockThread()) joinEndedThread(guard);
    std::vector<Completion> done;
    // A start that came meanwhile keeps its frames.
    if (!m_running) flushLocked(&done);
    if (actualStopTime) *actualStopTime = toCaller(m_stats.playbackTime);
    guard.unlock();
    report(done);
    return S_OK;
  }
  if (stopPlaybackAtTime != 0) {
    const BMDTimeValue at = rescale(stopPlaybackAtTime, timeScale, m_unitScale);
    if (at > playbackTimeLocked()) {
      // The timeline stops at the first frame time at or after the time asked.
      BMDTimeValue stopsAt = at;
      if (m_frameDuration > 0)
        stopsAt = clampToInt64(m_stats.playbackStartTime +
                               ceilDiv(Int128(at) - m_stats.playbackStartTime, m_frameDuration) * m_frameDuration);
      m_haveStopTime = true;
      m_stopTime = stopsAt;
      m_wake.notify_all();
      if (actualStopTime) *actualStopTime = toCaller(stopsAt);
      return S_OK;
    }
  }
  m_stopNow = true;
  m_wake.notify_all();
  if (onClockThread()) {
    // From inside a callback: the thread stops once the callback returns.
    if (actualStopTime) *actualStopTime = toCaller(playbackTimeLocked());
    return S_OK;
  }
  // Another thread may start the next playback as soon as this one has
  // stopped; that start has then joined the thread already.
  const std::uint64_t playback = m_stats.playbackStarts;
  m_ended.wait(guard, [&] { return m_threadDone || m_stats.playbackStarts != playback; });
  const bool same = m_stats.playbackStarts == playback;
  if (same) joinEndedThread(guard);
  if (actualStopTime) *actualStopTime = toCaller(same ? m_stats.playbackTime : m_stats.playbackStartTime);
  return S_OK;
}

std::uint32_t OutputClock::bufferedFrameCount() {
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  return static_cast<std::uint32_t>(m_scheduled.size() + (m_onAir ? 1 : 0));
}

OutputClockStatistics OutputClock::statistics() {
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  OutputClockStatistics copy = m_stats;
  copy.playbackTime = playbackTimeLocked();
  copy.bufferedFrames = static_cast<std::uint32_t>(m_scheduled.size() + (m_onAir ? 1 : 0));
  return copy;
}

HRESULT OutputClock::streamTime(BMDTimeScale timeScale, BMDTimeValue* streamTime, double* playbackSpeed) {
  if (!streamTime) return E_POINTER;
  if (timeScale <= 0) return E_INVALIDARG;
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  if (!m_running || m_unitScale <= 0) return E_ACCESSDENIED;
  *streamTime = clampToInt64(floorDiv(Int128(playbackTimeLocked()) * timeScale, m_unitScale));
  if (playbackSpeed) *playbackSpeed = 1.0;
  return S_OK;
}

OutputClock::Timeline OutputClock::timeline(BMDTimeScale timeScale) {
  Timeline t;
  if (timeScale <= 0) return t;
  std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
  t.running = m_running;
  t.playback = m_stats.playbackStarts;
  if (m_unitScale > 0)
    t.elapsed = rescale(playbackTimeLocked() - m_stats.playbackStartTime, m_unitScale, timeScale);
  return t;
}

std::int64_t OutputClock::nanosOfFrameLocked(std::uint64_t index) const {
  return clampToInt64(Int128(index) * m_frameDuration * kNanosPerSecond / m_timeScale);
}

std::int64_t OutputClock::frameTimeAtLocked(std::int64_t nanosSinceStart) const {
  return clampToInt64(floorDiv(Int128(nanosSinceStart) * m_timeScale, Int128(m_frameDuration) * kNanosPerSecond));
}

BMDTimeValue OutputClock::playbackTimeLocked() const {
  if (!m_running) return m_stats.playbackTime;
  const std::int64_t elapsed = std::max<std::int64_t>(0, monotonicNanos() - m_startNanos);
  BMDTimeValue now = clampToInt64(m_stats.playbackStartTime + Int128(elapsed) * m_unitScale / kNanosPerSecond);
  // A stop that has been reached but not yet taken by the thread.
  if (m_haveStopTime) now = std::min(now, m_stopTime);
  return now;
}

void OutputClock::takeFrameTimeLocked(std::uint64_t index, IDeckLinkVideoFrame** show,
                                      std::vector<Completion>* done, FrameTimeCount* count) {
  const BMDTimeValue start = m_stats.playbackStartTime;
  const BMDTimeValue frameTime = clampToInt64(start + Int128(index) * m_frameDuration);
  // Due: the frame's display time falls in this frame time or an earlier one.
  const auto slotOf = [&](BMDTimeValue t) { return floorDiv(Int128(t) - start, m_frameDuration); };
  const auto newer = [](const Scheduled& a, const Scheduled& b) {
    return a.displayTime != b.displayTime ? a.displayTime > b.displayTime : a.order > b.order;
  };
  std::vector<Scheduled> due;
  auto keep = std::partition(m_scheduled.begin(), m_scheduled.end(),
                             [&](const Scheduled& s) { return slotOf(s.displayTime) > Int128(index); });
  due.assign(keep, m_scheduled.end());
  m_scheduled.erase(keep, m_scheduled.end());
  std::sort(due.begin(), due.end(), [&](const Scheduled& a, const Scheduled& b) { return newer(b, a); });

  // The newest due goes on air, unless it is not newer than the frame there.
  bool replace = !due.empty();
  if (replace && m_onAir) replace = newer(due.back(), Scheduled{m_onAir, m_onAirTime, m_onAirOrder});
  if (replace) {
    const Scheduled next = due.back();
    due.pop_back();
    if (m_onAir) done->push_back(Completion{m_onAir, m_onAirResult});
    m_onAir = next.frame;
    m_onAirTime = next.displayTime;
    m_onAirOrder = next.order;
    m_onAirResult = slotOf(next.displayTime) == Int128(index) ? bmdOutputFrameCompleted : bmdOutputFrameDisplayedLate;
    count->shown = true;
    count->late = m_onAirResult == bmdOutputFrameDisplayedLate;
    count->displayTime = next.displayTime;
    count->drift = next.displayTime - frameTime;
    *show = next.frame;
  } else {
    *show = nullptr;
  }
  count->index = index;
  for (const Scheduled& s : due) {
    done->push_back(Completion{s.frame, bmdOutputFrameDropped});
    ++count->dropped;
  }
}

void OutputClock::countFrameTimeLocked(const FrameTimeCount& count) {
  m_stats.framesRepeated += count.overslept + (count.shown ? 0 : 1);
  m_stats.framesMissed += count.overslept;
  if (count.shown) {
    ++m_stats.framesDisplayed;
    if (count.late) ++m_stats.framesDisplayedLate;
    m_stats.haveLastFrame = true;
    m_stats.lastFrameIndex = count.index;
    m_stats.lastDisplayTime = count.displayTime;
    m_stats.lastFrameDrift = count.drift;
  }
  m_stats.framesDropped += count.dropped;
  m_stats.framesElapsed = count.index + 1;
}

void OutputClock::flushLocked(std::vector<Completion>* done) {
  std::sort(m_scheduled.begin(), m_scheduled.end(), [](const Scheduled& a, const Scheduled& b) {
    return a.displayTime != b.displayTime ? a.displayTime < b.displayTime : a.order < b.order;
  });
  for (const Scheduled& s : m_scheduled) done->push_back(Completion{s.frame, bmdOutputFrameFlushed});
  m_stats.framesFlushed += m_scheduled.size();
  m_scheduled.clear();
}

void OutputClock::report(const std::vector<Completion>& done) {
  if (done.empty()) return;
  IDeckLinkVideoOutputCallback* callback;
  {
    std::lock_guard<platform::PriorityInheritanceMutex> guard(m_lock);
    callback = m_callback;
    if (callback) callback->AddRef();
  }
  for (const Completion& c : done) {
    if (callback) callback->ScheduledFrameCompleted(c.frame, c.result);
    c.frame->Release();
  }
  if (callback) callback->Release();
}

void OutputClock::joinEndedThread(std::unique_lock<platform::PriorityInheritanceMutex>& guard) {
  if (!m_thread.joinable() || onClockThread()) return;
  // Two threads may wait for the same ended thread (a start on the card's
  // audio thread and a stop or start on the keyer's): the first to wake joins
  // it, and the others find it taken, or a newer playback started, and
  // return. The playback is told by its count, not by the thread's id: a new
  // thread may get the id of the one just joined.
  const std::uint64_t playback = m_stats.playbackStarts;
  const auto taken = [&] { return !m_thread.joinable() || m_stats.playbackStarts != playback; };
  m_ended.wait(guard, [&] { return m_threadDone || taken(); });
  if (taken()) return;
  std::thread thread = std::move(m_thread);
  m_ended.notify_all();
  guard.unlock();
  thread.join();
  guard.lock();
  if (!m_thread.joinable()) m_threadId = {};
}

void OutputClock::run() {
  std::vector<Completion> done;
  std::unique_lock<platform::PriorityInheritanceMutex> guard(m_lock);
  std::uint64_t next = 0;  // the next frame time to take
  for (;;) {
    if (m_stopNow) break;
    const bool video = m_frameDuration > 0;
    std::int64_t deadline = kForever;
    if (video)
      deadline = m_startNanos + nanosOfFrameLocked(next);
    else if (m_haveStopTime)
      deadline = clampToInt64(m_startNanos + floorDiv((Int128(m_stopTime) - m_stats.playbackStartTime) *
                                                          kNanosPerSecond, m_unitScale));
    std::int64_t now = monotonicNanos();
    if (now < deadline) {
      // Woken by a stop, a new stop time, or (rarely) for nothing: look again.
      if (deadline == kForever) m_wake.wait(guard);
      else m_wake.wait_until(guard, atNanos(deadline));
      continue;
    }
    if (!video) {  // a timeline without frames has reached its stop time
      m_stats.playbackTime = m_stopTime;
      break;
    }
    const BMDTimeValue start = m_stats.playbackStartTime;
    // Frame times overslept (the machine stalled): the picture on air stayed.
    std::uint64_t current = std::max<std::int64_t>(frameTimeAtLocked(now - m_startNanos), next);
    if (m_haveStopTime) {
      const Int128 stopIndex = floorDiv(Int128(m_stopTime) - start, m_frameDuration);
      if (stopIndex <= Int128(current)) {
        const std::uint64_t last = std::max<Int128>(stopIndex, next);
        m_stats.framesRepeated += last - next;
        m_stats.framesMissed += last - next;
        m_stats.framesElapsed = last;
        m_stats.playbackTime = clampToInt64(start + Int128(last) * m_frameDuration);
        break;
      }
    }
    FrameTimeCount count;
    count.overslept = current - next;
    next = current;
    const std::int64_t lateness = now - (m_startNanos + nanosOfFrameLocked(next));
    m_stats.maxWakeLatenessNs = std::max(m_stats.maxWakeLatenessNs, lateness);
    m_stats.totalWakeLatenessNs += lateness;
    IDeckLinkVideoFrame* show = nullptr;
    takeFrameTimeLocked(next, &show, &done, &count);
    const BMDTimeValue frameTime = clampToInt64(start + Int128(next) * m_frameDuration);
    guard.unlock();
    m_sink.showFrame(show, next, frameTime);
    report(done);
    done.clear();
    guard.lock();
    countFrameTimeLocked(count);
    ++next;
  }
  if (m_stopNow) m_stats.playbackTime = playbackTimeLocked();
  if (m_frameDuration == 0) m_stats.framesElapsed = 0;
  // Stopped: the frame on air leaves with the result it went on air with,
  // every frame still waiting is flushed.
  IDeckLinkVideoFrame* last = m_onAir;
  if (last) done.push_back(Completion{last, m_onAirResult});
  m_onAir = nullptr;
  flushLocked(&done);
  m_running = false;
  m_stats.running = false;
  m_haveStopTime = false;
  guard.unlock();
  m_sink.playbackStopped(last);
  report(done);
  IDeckLinkVideoOutputCallback* callback;
  {
    std::lock_guard<platform::PriorityInheritanceMutex> relock(m_lock);
    callback = m_callback;
    if (callback) callback->AddRef();
  }
  if (callback) {
    callback->ScheduledPlaybackHasStopped();
    callback->Release();
  }
  guard.lock();
  m_threadDone = true;
  m_ended.notify_all();
}
