#include "keyer/output/program_audio_capture.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "keyer/output/capture_rate_controller.h"
#include "keyer/output/program_audio_sink.h"
#include "keyer/output/pulse_connection.h"
#include "platform/debug_output.h"
#include "platform/thread_priority.h"

namespace {

constexpr char kClientName[] = "Halvorn program capture";
constexpr std::size_t kFrameBytes = AudioRingBuffer::kChannels * sizeof(std::int16_t);
// One step of the capture loop: how soon it sees a stop or a server event.
constexpr std::chrono::milliseconds kStep{100};
// Two answers of the players' latency this close are one figure.
constexpr std::int64_t kPlayersAgreementUs = 5000;
// A delivery this long after the one before, that finds less in the ring than
// one read of the card, came so late that the card was bridging it from its
// own buffer (CaptureFillTarget::dry()): three of the server's 10 ms
// fragments, three quarters of what the least ring and the card's least lead
// above its floor bridge together.
constexpr std::chrono::milliseconds kLateDelivery{30};
// For this long after the ring began to play the card fills its buffer up to
// its lead from the ring, which empties it whenever the server delivers.
constexpr std::chrono::seconds kDryAfterPlaying{5};
// A record stream that delivers nothing for this long has stalled.
constexpr std::chrono::milliseconds kStallAfter{1000};

std::int64_t steadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool streamGood(pa_stream* stream) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  return state == PA_STREAM_READY || state == PA_STREAM_CREATING;
}

}  // namespace

ProgramAudioCapture::ProgramAudioCapture()
    : m_sinkName(ProgramAudioSink::NameFor(getpid())),
      m_connection(std::make_unique<PulseConnection>(kClientName, kServerTimeout)),
      m_sink(std::make_unique<ProgramAudioSink>(*m_connection)),
      m_controller(std::make_unique<CaptureRateController>(double(kTargetFrames), double(kSampleRate))) {}

ProgramAudioCapture::~ProgramAudioCapture() { stop(); }

void ProgramAudioCapture::start() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_thread.joinable()) return;
  m_stop = false;
  m_thread = std::thread([this] { run(); });
}

bool ProgramAudioCapture::waitUntilRecording(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> guard(m_lock);
  return m_wake.wait_for(guard, timeout, [this] { return m_recording.load() || m_stop; }) && m_recording.load();
}

void ProgramAudioCapture::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
    thread = std::move(m_thread);
  }
  m_wake.notify_all();
  if (thread.joinable()) thread.join();
}

bool ProgramAudioCapture::sleepUnlessStopped(std::chrono::milliseconds time) {
  std::unique_lock<std::mutex> guard(m_lock);
  return !m_wake.wait_for(guard, time, [this] { return m_stop; });
}

void ProgramAudioCapture::run() {
  // Late reads of the record stream come to the card as bursts its buffer must bridge.
  platform::RaiseAudioThreadPriority("Program sound capture");
  bool reportedAbsence = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stop) break;
    }
    if (!setUp()) {
      // Said once per absence, not at every try.
      if (!reportedAbsence)
        platform::debugPrintf("PulseAudio: no program sound (%s); the card's audio is silence until the server answers\n",
                              m_connection->lastError().c_str());
      reportedAbsence = true;
      tearDown(nullptr);
      if (!sleepUnlessStopped(kRetry)) break;
      continue;
    }
    reportedAbsence = false;
    platform::debugPrintf("PulseAudio: recording the program sound from %s\n", m_sink->monitorName().c_str());
    const char* why = nullptr;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stop) break;
      }
      if (!m_connection->step(kStep)) {
        why = "the server closed the connection";
        break;
      }
      if (!streamGood(m_stream)) {
        why = "the record stream ended";
        break;
      }
      if (m_defaultChanged) {
        m_defaultChanged = false;
        if (!m_sink->followDefault() && !m_connection->ready()) {
          why = "the server stopped answering";
          break;
        }
      }
      if (std::chrono::steady_clock::now() - m_lastSecond >= std::chrono::seconds(1)) everySecond();
    }
    if (!why) break;  // stopped
    tearDown(why);
    if (!sleepUnlessStopped(std::chrono::milliseconds(100))) break;
  }
  closeStream();
  m_sink->unload();
  m_connection->close();
  m_connected = false;
  m_recording = false;
}

bool ProgramAudioCapture::setUp() {
  if (!m_connection->open()) return false;
  pa_context* context = m_connection->context();
  pa_context_set_subscribe_callback(
      context,
      [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* userdata) {
        static_cast<ProgramAudioCapture*>(userdata)->m_defaultChanged = true;
      },
      this);
  bool subscribed = false;
  auto onSuccess = [](pa_context*, int, void* userdata) { *static_cast<bool*>(userdata) = true; };
  if (!m_connection->complete(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, onSuccess, &subscribed),
                              subscribed))
    return false;
  if (m_sink->removeLeftovers() < 0) return false;
  if (!m_sink->load()) return false;
  {
    struct Found {
      std::uint32_t index = PA_INVALID_INDEX;
      bool done = false;
    } found;
    auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
      auto* f = static_cast<Found*>(userdata);
      if (eol != 0) f->done = true;
      else if (info) f->index = info->index;
    };
    if (!m_connection->complete(pa_context_get_sink_info_by_name(context, m_sink->name().c_str(), onSink, &found),
                                found.done))
      return false;
    m_sinkIndex = found.index;
  }
  if (!openStream()) return false;
  m_connected = true;
  ++m_connections;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_recording = true;
  }
  m_wake.notify_all();
  return true;
}

bool ProgramAudioCapture::openStream() {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, AudioRingBuffer::kChannels};
  m_stream = pa_stream_new(m_connection->context(), kClientName, &spec, nullptr);
  if (!m_stream) return false;
  pa_stream_set_read_callback(
      m_stream, [](pa_stream*, std::size_t, void* userdata) { static_cast<ProgramAudioCapture*>(userdata)->onReadable(); },
      this);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // the server's choice, except:
  attr.fragsize = static_cast<std::uint32_t>(kFragmentFrames * kFrameBytes);
  // The rate follows the card's clock (invariant 4); the stream stays on the
  // program sink's monitor whatever else the server moves.
  const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_VARIABLE_RATE | PA_STREAM_DONT_MOVE |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  const std::string monitor = m_sink->monitorName();
  if (pa_stream_connect_record(m_stream, monitor.c_str(), &attr, flags) < 0) return false;
  if (!m_connection->runUntil([this] { return pa_stream_get_state(m_stream) != PA_STREAM_CREATING; }) ||
      pa_stream_get_state(m_stream) != PA_STREAM_READY) {
    platform::debugPrintf("PulseAudio: cannot record %s (%s)\n", monitor.c_str(), m_connection->lastError().c_str());
    return false;
  }
  m_streamRate = kSampleRate;
  m_rate = kSampleRate;
  m_controller->reset();
  m_lastData = std::chrono::steady_clock::now();
  m_lastSecond = m_lastData;
  m_reportedStall = false;
  m_flowing = false;
  return true;
}

void ProgramAudioCapture::closeStream() {
  if (m_playersQuery) {
    pa_operation_cancel(m_playersQuery);
    pa_operation_unref(m_playersQuery);
    m_playersQuery = nullptr;
  }
  m_sinkIndex = PA_INVALID_INDEX;
  m_playersLatencyUs = 0;
  m_playersAnswerUs = 0;
  if (!m_stream) return;
  pa_stream_set_read_callback(m_stream, nullptr, nullptr);
  if (m_connection->ready() && pa_stream_get_state(m_stream) == PA_STREAM_READY) pa_stream_disconnect(m_stream);
  pa_stream_unref(m_stream);
  m_stream = nullptr;
}

void ProgramAudioCapture::tearDown(const char* why) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_recording = false;
  }
  if (why && m_connected)
    platform::debugPrintf("PulseAudio: program sound lost (%s); the card's audio is silence until the server is back\n",
                          why);
  m_connected = false;
  m_streamLatencyUs = -1;
  closeStream();
  m_sink->unload();  // on a broken connection only forgotten: the server took them with it
  m_connection->close();
}

void ProgramAudioCapture::onReadable() {
  const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  bool arrived = true;  // the first piece of this delivery
  while (pa_stream_readable_size(m_stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(m_stream, &data, &bytes) < 0 || bytes == 0) break;
    const std::size_t frames = bytes / kFrameBytes;
    // The controller sees the level before each fragment: the low point the card's reads leave.
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t refills = m_refills.load(std::memory_order_relaxed);
    if (refills != m_seenRefills) {
      m_seenRefills = refills;
      m_controller->reset();
    }
    // While the card's side fills the ring anew, the level says nothing of the clocks.
    const bool playing = m_primedShared.load(std::memory_order_relaxed);
    if (playing && !m_wasPlaying) m_playingSince = now;
    m_wasPlaying = playing;
    const std::size_t level = m_ring.available();
    adaptTarget(arrived && playing && now - m_playingSince >= kDryAfterPlaying && now - m_lastData >= kLateDelivery &&
                level < kFragmentFrames);
    arrived = false;
    if (playing) m_controller->observe(double(level), seconds(now - m_lastData));
    m_smoothedFill = m_controller->smoothedFill();
    m_lastData = now;
    m_flowing = true;
    if (m_reportedStall) {
      platform::debugOutput("PulseAudio: program sound flows again\n");
      m_reportedStall = false;
    }
    // A hole (no data) is silence of its length.
    const std::size_t written = data ? m_ring.write(static_cast<const std::int16_t*>(data), frames)
                                     : m_ring.writeSilence(frames);
    m_captured += frames;
    m_overflow += frames - written;
    m_arrivedFrames += written;
    m_arrival.publish({m_arrivedFrames, steadyMicroseconds()});
    pa_stream_drop(m_stream);
  }
}

void ProgramAudioCapture::adaptTarget(bool dry) {
  const std::uint64_t underruns = m_underruns.load(std::memory_order_relaxed);
  if (underruns != m_seenUnderruns) {
    m_seenUnderruns = underruns;
    m_fillTarget.underrun();
  } else if (dry) {
    m_fillTarget.dry();
  }
  const std::size_t target = m_fillTarget.target();
  if (target == m_target.load(std::memory_order_relaxed)) return;
  platform::debugPrintf("PulseAudio: the program sound's ring now holds %zu ms (%s)\n", target * 1000 / kSampleRate,
                        target > m_target.load(std::memory_order_relaxed) ? "the server delivered late" : "calm");
  m_target.store(target, std::memory_order_relaxed);
  m_controller->retarget(double(target));
}

void ProgramAudioCapture::everySecond() {
  const auto now = std::chrono::steady_clock::now();
  m_fillTarget.elapse(std::chrono::duration<double>(now - m_lastSecond).count());
  adaptTarget(false);
  m_lastSecond = now;
  // The stream's latency: the monitor source's own plus what waits in the
  // stream for this thread to read it.
  if (const pa_timing_info* timing = pa_stream_get_timing_info(m_stream)) {
    const std::int64_t queued = timing->write_index - timing->read_index;
    const std::int64_t queuedUs = queued > 0 ? std::int64_t(pa_bytes_to_usec(std::uint64_t(queued), pa_stream_get_sample_spec(m_stream))) : 0;
    m_streamLatencyUs = std::int64_t(timing->source_usec) + queuedUs;
  }
  askPlayersLatency();
  // Only a stream that has flowed can stall: a new program sink may take its
  // first block at the server's idle latency.
  if (m_flowing && now - m_lastData >= kStallAfter && !m_reportedStall) {
    platform::debugOutput("PulseAudio: no program sound from the server for a second; the card's audio is silence\n");
    m_reportedStall = true;
  }
  const std::uint32_t rate = m_controller->rate();
  if (rate != m_streamRate) {
    if (pa_operation* operation = pa_stream_update_sample_rate(m_stream, rate, nullptr, nullptr)) {
      pa_operation_unref(operation);
      m_streamRate = rate;
      m_rate = rate;
    }
  }
}

void ProgramAudioCapture::askPlayersLatency() {
  if (m_playersQuery || m_sinkIndex == PA_INVALID_INDEX) return;
  m_playersMaxUs = 0;
  m_playersFound = false;
  auto onInput = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* self = static_cast<ProgramAudioCapture*>(userdata);
    if (eol != 0) {
      // The whole list (or a failure, which keeps the last figure).
      // An answer is taken when the one before agrees with it: a new stream
      // reports the sink's start-up latency (most of a second) once or twice.
      // While nothing plays the last figure holds: the next page's sound
      // most likely comes from the same engine.
      if (eol > 0 && self->m_playersFound) {
        if (std::llabs(self->m_playersMaxUs - self->m_playersAnswerUs) <= kPlayersAgreementUs)
          self->m_playersLatencyUs = self->m_playersMaxUs;
        self->m_playersAnswerUs = self->m_playersMaxUs;
      }
      if (self->m_playersQuery) pa_operation_unref(self->m_playersQuery);
      self->m_playersQuery = nullptr;
    } else if (info && info->sink == self->m_sinkIndex) {
      self->m_playersFound = true;
      self->m_playersMaxUs = std::max(self->m_playersMaxUs, std::int64_t(info->buffer_usec + info->sink_usec));
    }
  };
  m_playersQuery = pa_context_get_sink_input_info_list(m_connection->context(), onInput, this);
}

void ProgramAudioCapture::read(std::int16_t* samples, std::size_t frames) {
  m_readDelayUs = -1;
  // In pieces, so that a long read (up to the card's two seconds) still
  // finds its first pieces ready and plays them.
  while (frames > 0) {
    const std::size_t piece = std::min(frames, kFragmentFrames);
    readPiece(samples, piece);
    samples += piece * AudioRingBuffer::kChannels;
    frames -= piece;
  }
}

ProgramAudioCapture::Next ProgramAudioCapture::next(std::size_t frames) {
  const std::size_t available = settle(std::min(frames, kFragmentFrames));
  if (!m_primed) return Next::kSilence;
  return available >= frames ? Next::kSound : Next::kShort;
}

std::size_t ProgramAudioCapture::settle(std::size_t frames) {
  std::size_t available = m_ring.available();
  const std::size_t target = targetFrames();
  if (available > target + kTrimSlack + frames) {
    // Invariant 2: a backlog is old sound; the ring fills anew.
    const std::size_t trimmed = m_ring.discard(available);
    m_trimmed += trimmed;
    m_consumedFrames += trimmed;
    available = 0;
    fillAnew();
  }
  if (!m_primed && available >= target + frames) {
    m_primed = true;
    m_primedShared.store(true, std::memory_order_relaxed);
  }
  if (m_primed && m_owed > 0 && available > 0) {
    // What drop() gave up, as it comes.
    const std::size_t dropped = m_ring.discard(std::min(m_owed, available));
    m_consumedFrames += dropped;
    m_owed -= dropped;
    m_dropped += dropped;
    available -= dropped;
  }
  return available;
}

void ProgramAudioCapture::fillAnew() {
  m_primed = false;
  m_owed = 0;
  m_primedShared.store(false, std::memory_order_relaxed);
  ++m_refills;
}

std::size_t ProgramAudioCapture::inFlight() const {
  const std::size_t available = m_ring.available();
  return available > m_owed ? available - m_owed : 0;
}

void ProgramAudioCapture::drop(std::size_t frames) {
  m_owed += frames;
  if (m_owed > kTrimSlack) fillAnew();
}

void ProgramAudioCapture::readPiece(std::int16_t* samples, std::size_t frames) {
  settle(frames);
  if (!m_primed) {
    m_readDelayUs = -1;
    std::memset(samples, 0, frames * kFrameBytes);
    m_silent += frames;
    return;
  }
  const std::size_t got = m_ring.read(samples, frames);
  m_read += got;
  m_consumedFrames += got;
  // The frame just read came (frames - consumed) frames before the newest
  // one that was delivered when the stamp was taken. A stamp a write behind
  // the ring only makes that count negative; the sum holds.
  CaptureArrivalStamp::Value stamp;
  if (got == frames && m_arrival.read(&stamp))
    m_readDelayUs = steadyMicroseconds() - stamp.atUs +
                    (std::int64_t(stamp.frames) - std::int64_t(m_consumedFrames)) * 1000000 / std::int64_t(kSampleRate);
  else
    m_readDelayUs = -1;
  if (got < frames) {
    std::memset(samples + got * AudioRingBuffer::kChannels, 0, (frames - got) * kFrameBytes);
    m_silent += frames - got;
    ++m_underruns;
    fillAnew();
  }
}

std::chrono::microseconds ProgramAudioCapture::latency() const {
  // A sample's wait in the server for its fragment to fill (half a fragment
  // on average), and the ring's level, which the rate correction holds at the
  // target in force before each fragment comes, so half a fragment above it on
  // average. The moment's level and what waits in the stream for this thread
  // are jitter of the server's and the threads' timing, which the card's
  // buffer takes up. The monitor's own latency (the record stream's
  // source_usec) is left out: it is the sink's time ahead of its clock, and
  // measured end to end (a page's flash against its beep on the card) a jump
  // of it did not delay the sound.
  return std::chrono::microseconds(std::int64_t(targetFrames() + kFragmentFrames) * 1000000 / kSampleRate);
}

std::chrono::microseconds ProgramAudioCapture::playersLatency() const {
  return std::chrono::microseconds(std::max<std::int64_t>(0, m_playersLatencyUs.load()));
}

ProgramAudioFigures ProgramAudioCapture::figures() const {
  ProgramAudioFigures f;
  f.connected = m_connected;
  f.recording = m_recording;
  f.connections = m_connections;
  f.capturedFrames = m_captured;
  f.overflowFrames = m_overflow;
  f.readFrames = m_read;
  f.silentFrames = m_silent;
  f.underruns = m_underruns;
  f.trimmedFrames = m_trimmed;
  f.droppedFrames = m_dropped;
  f.rate = m_rate;
  f.fillFrames = m_ring.available();
  f.smoothedFillFrames = m_smoothedFill;
  f.targetFrames = targetFrames();
  f.streamLatencyUs = m_streamLatencyUs;
  f.playersLatencyUs = m_playersLatencyUs;
  return f;
}
