// The controller's sound: which playback endpoint of the system is the
// default (listed at start-up, set by "Set output audio device" and the remote
// command, off the user-interface thread), the keyer's program sink that the
// web engine plays into, and the card's embedded audio stream, fed from the
// program sink's capture (silence without one) and lined up with the picture.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <algorithm>
#include <cmath>

#include "keyer/app/halvorn_dlg.h"
#include "keyer/output/program_audio_sink.h"
#include "platform/debug_output.h"
#include "platform/text.h"

namespace {

// The longest the keyer waits for the sound server, at start-up and for each
// request after it: ample for a local server on a loaded machine, short enough
// that a missing or stalled server does not hold up the window for long.
constexpr std::chrono::milliseconds kAudioServerTimeout{2000};

// The audio buffer: two seconds of 48 kHz sample frames of two 16-bit channels.
constexpr std::uint32_t kAudioSampleRate = 48000;     // sample frames per second
constexpr std::size_t kAudioFrameBytes = 2 * 2;        // two channels of 16 bits
constexpr std::size_t kAudioBufferFrames = 96000;
constexpr std::size_t kAudioBufferBytes = kAudioBufferFrames * kAudioFrameBytes;  // 384000

// One block per card callback. The card asks every 10 ms, so 480 sample frames
// (10 ms at 48 kHz) give back exactly what its clock drained since the last
// call, and the stream stays one block ahead of the clock. Blocks are whole
// (split flag 0, split point = block length), so each one starts where the
// previous one ended, and stream times count sample frames (time scale
// 48000), so no stream time is ever rounded.
constexpr std::uint32_t kAudioBlockFrames = 480;

// Scheduled playback starts at time 0 of a 1/100 s scale, at normal speed.
constexpr BMDTimeValue kPlaybackStartTime = 0;
constexpr BMDTimeScale kPlaybackTimeScale = 100;
constexpr double kPlaybackSpeed = 1.0;

// The most blocks one card call schedules: the buffer's two seconds.
constexpr std::uint32_t kMaxBlocksPerCall = kAudioBufferFrames / kAudioBlockFrames;

// The least the card holds ahead of its clock: room for the card's calls
// (every 10 ms) to come late on a loaded machine without running dry.
constexpr std::uint32_t kMinAudioLeadFrames = 1920;  // 40 ms
// A card below this level takes silence rather than wait any longer for a
// late capture: the next call may come too late to find it playing.
constexpr std::uint32_t kAudioFloorFrames = 960;  // 20 ms
// The most: what the buffer can give in one call.
constexpr std::uint32_t kMaxAudioLeadFrames = kAudioBufferFrames - kAudioBlockFrames;
// A new lead is taken only when it differs from the one in force by more than
// this, so the card's level does not follow every wobble of the measures
// (each change moves sound between the capture's ring and the card).
constexpr std::uint32_t kLeadHysteresisFrames = 240;  // 5 ms

// The sound in flight from the program sink's monitor to the card's output
// (the capture's ring and the card's buffer, as a card call leaves them) is
// aimed at what those levels are when the lead holds: the card topped up in
// whole blocks to the lead (half a block above it on average) and the ring at
// the target in force (ProgramAudioCapture::targetFrames()). After each new
// lead, and each time the capture begins to play anew, its distance from that
// aim is averaged over about a second of card calls (so that the bursts of a
// late capture or server do not count) and, when it is more than
// kInFlightToleranceFrames, set right at once: with silence put in, or as much
// of the capture dropped. Otherwise the capture's rate correction keeps it
// there against the clocks' drift, with no gap.
constexpr double kInFlightToleranceFrames = 120;  // 2.5 ms
constexpr double kInFlightAverageCalls = 100;     // the card calls every 10 ms

// The measured capture latency: the time from the server's delivery of a
// sample frame to its leaving the card, less the card's lead, averaged over
// this many card calls (a second) before it replaces the modelled one, then
// followed with this weight. It takes in what a model of the levels cannot:
// the phase of the server's fragments against the card's calls (up to a
// fragment), the card's top-up in whole blocks and a ring off its target.
constexpr std::uint32_t kCaptureDelaySamples = 100;
constexpr double kCaptureDelayWeight = 1.0 / 100;

// A page's step (its script, where its sound starts) runs this long after
// the tick that asks for it (the request's way to the engine's process), so
// its picture leaves the card this much less than latencyFields after the
// step. Measured with WebKitGTK 2.50.6 on the software card, PAL: the wall
// time a page paints in each step against the time its field leaves the
// card, median 119.1 to 119.3 ms where the fields give 120 ms.
constexpr std::int64_t kPageStepLateUs = 800;

// The page's sound reaches the program sink's monitor later than the latency
// the server reports for the page's stream says: the engine renders its web
// audio ahead of what it has handed to the server. Measured with WebKitGTK
// 2.50.6 and GStreamer 1.22 on the software card (which puts a frame and a
// sample frame of the same time on air together), ten starts: a page's flash
// against its beep on the card, less the video path (latencyFields less
// kPageStepLateUs), the capture's measured delay and the card's lead, leaves
// the time from the step's script to the sound's delivery by the server;
// less the reported latency, that share takes one of two values, about -2 ms
// and +8 ms (once +14 ms), the same all through one start of the engine's
// audio pipeline and either of the two from one start to the next (its sink
// corrects its clock skew in steps). The server cannot see it and the engine
// does not tell it, so the middle of the two, 3 ms, is taken.
//
// The lead is first taken on the capture's modelled delay, and the measured
// one (about 32.5 to 33.5 ms where the model gives 30 ms) differs from it by
// less than kLeadHysteresisFrames, so it does not replace it: 2.7 ms of the
// figure below is that difference, the engine's share the rest. With it the
// sound left the card -11 to +14 ms from its picture (median +4.5 ms).
constexpr std::int64_t kEngineAudioAheadUs = 5700;

// How often the user-interface thread looks whether the sound server came back.
constexpr unsigned kProgramAudioWatchMs = 250;

// The endpoint worker's outcome, handed from its thread to the main window.
struct AudioDeviceOutcome {
  bool taken = false;                       // the server took the new default
  std::function<void(bool)> answered;       // the remote reply, if a client asked
};

}  // namespace

void CHalvornDlg::StartProgramAudio() {
  // The web engine's processes inherit the route when they start; the sink
  // need not exist yet.
  ProgramAudioSink::RouteThisProcess();
  m_pProgramAudio = std::make_unique<ProgramAudioCapture>();
  m_pProgramAudio->start();
  // The sink should be there before a page plays; without a server the
  // capture goes on trying by itself, and the card's audio is silence.
  if (!m_pProgramAudio->waitUntilRecording(kAudioServerTimeout))
    platform::debugOutput("StartProgramAudio: no program sink yet; the card's audio is silence until the sound server answers\n");
  m_pAudioWorker = std::make_unique<AudioEndpointsWorker>(kAudioServerTimeout);
  m_nProgramAudioConnections = m_pProgramAudio->figures().connections;
  m_programAudioWatch = Glib::signal_timeout().connect([this] { return WatchProgramAudio(); }, kProgramAudioWatchMs);
}

bool CHalvornDlg::WatchProgramAudio() {
  if (!m_pProgramAudio) return false;
  const std::uint64_t connections = m_pProgramAudio->figures().connections;
  const bool cameBack = connections > m_nProgramAudioConnections && m_nProgramAudioConnections > 0;
  m_nProgramAudioConnections = connections;
  // Measured with WebKitGTK 2.50: a page's sound stream dies with the server
  // and stays silent after its return; a new load of the page plays again.
  if (cameBack && m_bOutputRunning && m_pWebView) {
    platform::debugOutput("PulseAudio: the sound server is back; the page is loaded anew so that its sound plays again\n");
    ++m_nPageReloadsForSound;
    LoadPage(m_state.url);
  }
  return true;
}

void CHalvornDlg::StopProgramAudio() {
  // The worker first: it waits for the request that runs, and no outcome
  // is posted after it has gone.
  m_programAudioWatch.disconnect();
  m_pAudioWorker.reset();
  m_nAudioRequestsPending = 0;
  if (m_pProgramAudio) m_pProgramAudio->stop();  // unloads the sink and the loopback
  m_pProgramAudio.reset();
}

void CHalvornDlg::InitAudioBuffer() {
  m_audioBuffer.assign(kAudioBufferBytes, 0);
  m_nAudioSplitFlag = 0;
  m_nAudioBlockLength = kAudioBlockFrames;
  m_nAudioSplitPoint = kAudioBlockFrames;
  m_nAudioTimeScale = kAudioSampleRate;
  m_nAudioBlockCounter = 0;
  m_bAudioStreamPlaying = false;
}

void CHalvornDlg::DiscoverAudioEndpoints() {
  m_pAudioEndpoints = AudioEndpoints::connect(kAudioServerTimeout);
  if (!m_pAudioEndpoints) return;

  AudioEndpoint defaultEndpoint;
  if (m_pAudioEndpoints->defaultEndpoint(&defaultEndpoint)) EditState().currentAudioDevice = defaultEndpoint.friendlyName;

  for (const AudioEndpoint& endpoint : m_pAudioEndpoints->activeEndpoints()) {
    EditState().audioDevices.entries.push_back(endpoint.friendlyName);
    // A later endpoint of the same name replaces the earlier one.
    m_audioEndpoints[endpoint.friendlyName] = endpoint.id;
  }

  // Every later request goes through the endpoint worker, which keeps a
  // connection of its own.
  m_pAudioEndpoints.reset();

  if (!m_state.currentAudioDevice.empty()) EditState().audioDevices.selectByPrefix(m_state.currentAudioDevice);
  RenderAudioDevices();
}

bool CHalvornDlg::SetOutputAudioDevice(std::function<void(bool taken)> answered) {
  if (m_state.audioDevices.selected < 0) return false;
  const std::string name = m_state.audioDevices.selectedText();
  const auto found = m_audioEndpoints.find(name);
  if (found == m_audioEndpoints.end()) return false;
  SetDefaultAudioEndpoint(found->second, std::move(answered));
  // The name is taken whether or not the server took the new default.
  EditState().currentAudioDevice = name;
  return true;
}

void CHalvornDlg::SetDefaultAudioEndpoint(const std::string& endpointId, std::function<void(bool taken)> answered) {
  // The server is asked on the worker's thread: a stalled one costs that
  // thread its time-out, never the window or the picture. The worker
  // connects again after a restart of the server.
  const platform::WindowHandle window = handle();
  const bool queued =
      m_pAudioWorker && m_pAudioWorker->setDefault(endpointId, [window, answered](bool taken) {
        auto outcome = std::make_unique<AudioDeviceOutcome>();
        outcome->taken = taken;
        outcome->answered = answered;
        window.postRecord(WM_AUDIO_DEVICE_SET, 0, std::move(outcome));
      });
  if (!queued) {
    platform::debugPrintf("SetDefaultAudioEndpoint: %s not asked of the sound server (no worker, or too many requests)\n",
                          endpointId.c_str());
    if (answered) answered(false);
    return;
  }
  ++m_nAudioRequestsPending;
}

platform::LRESULT CHalvornDlg::OnAudioDeviceSet(platform::LPARAM lParam) {
  std::unique_ptr<AudioDeviceOutcome> outcome(reinterpret_cast<AudioDeviceOutcome*>(lParam));
  if (m_nAudioRequestsPending > 0) --m_nAudioRequestsPending;
  if (!outcome) return 0;
  if (!outcome->taken) platform::debugOutput("SetDefaultAudioEndpoint: the sound server did not take the new default\n");
  if (outcome->answered) outcome->answered(outcome->taken);
  return 0;
}

// Card thread. The current card changes only after StopOutput has disabled
// its audio, which returns once no callback runs, so no lock is needed here.
HRESULT CHalvornDlg::RenderAudioSamples(bool preroll) {
  IDeckLinkOutput* output = m_pCurrentDevice ? m_pCurrentDevice->output.get() : nullptr;
  if (!output) return S_OK;
  // Every start of output prerolls the stream anew and starts playback at
  // time 0, so the stream's blocks count from 0 again; otherwise a second
  // start would place its first block hours after the playback start time.
  if (preroll && m_bAudioStreamPlaying) {
    m_nAudioBlockCounter = 0;
    m_bAudioBlockPending = false;
    m_nAudioLeadFrames = 0;
    m_nAudioSilenceOwed = 0;
    m_nAudioAlignCalls = 0;
    m_nAudioDelaySamples = 0;
  }
  m_bAudioStreamPlaying = !preroll;
  if (m_pProgramAudio) FeedProgramAudio(output);
  else ScheduleAudioBlock(output);
  if (preroll) output->StartScheduledPlayback(kPlaybackStartTime, kPlaybackTimeScale, kPlaybackSpeed);
  return S_OK;
}

std::uint32_t CHalvornDlg::ProgramAudioLeadFrames(IDeckLinkOutput* output) {
  // The picture a page shows at page time t leaves the card after the video
  // path's latency: the frames scheduled ahead on the card, less the time the
  // step takes to reach the page (kPageStepLateUs). The sound the page
  // plays at t reaches the program sink after the players' latency (the page's
  // stream and the sink, as the server reports them), the card's buffer after
  // the capture's latency, and leaves it after the buffer's level. So the
  // buffer holds the video latency less the other two; never less than the
  // card's calls need.
  // The engine's latency in fields: the page is asked for its picture that
  // many fields before the field leaves the card.
  (void)output;
  std::int64_t videoUs = 0;
  const OutputFormat& format = m_playout.format();
  if (format.frameDuration > 0 && format.timeScale > 0 && format.fieldFactor > 0)
    videoUs = std::int64_t(m_playout.latencyFields()) * format.frameDuration * 1000000 /
                  (format.timeScale * std::int64_t(format.fieldFactor)) -
              kPageStepLateUs;
  // The capture's part as measured once there is a second of it, else as modelled.
  const std::int64_t measuredUs = std::llround(m_dAudioCaptureDelayUs);
  const std::int64_t captureUs =
      (m_nAudioDelaySamples >= kCaptureDelaySamples ? measuredUs : m_pProgramAudio->latency().count()) +
      m_pProgramAudio->playersLatency().count() + kEngineAudioAheadUs;
  const std::int64_t leadUs = videoUs - captureUs;
  const std::int64_t lead = leadUs * std::int64_t(kAudioSampleRate) / 1000000;
  const std::uint32_t wanted =
      std::uint32_t(std::clamp<std::int64_t>(lead, kMinAudioLeadFrames, kMaxAudioLeadFrames));
  const std::uint32_t held = m_nAudioLeadFrames;
  if (held == 0 || (wanted > held ? wanted - held : held - wanted) > kLeadHysteresisFrames) {
    m_nAudioLeadFrames = wanted;
    m_bAudioAlignPending = true;
    m_nAudioAlignCalls = 0;
    // The picture leaves before its sound can: said once per lead taken, so
    // that an engineer sees by how much (the video path is too short to wait
    // for the sound).
    if (lead < std::int64_t(kMinAudioLeadFrames) && videoUs > 0)
      platform::debugPrintf("RenderAudioSamples: the sound leaves the card %lld ms after its picture (video %lld ms, "
                            "capture %lld ms)\n",
                            static_cast<long long>((captureUs + std::int64_t(kMinAudioLeadFrames) * 1000000 /
                                                    kAudioSampleRate - videoUs) / 1000),
                            static_cast<long long>(videoUs / 1000), static_cast<long long>(captureUs / 1000));
  }
  return m_nAudioLeadFrames;
}

void CHalvornDlg::FeedProgramAudio(IDeckLinkOutput* output) {
  if (m_audioBuffer.size() < std::size_t(kAudioBlockFrames) * kAudioFrameBytes || m_nAudioSplitFlag != 0 ||
      m_nAudioSplitPoint != kAudioBlockFrames) {
    ScheduleAudioBlock(output);
    return;
  }
  // As many whole blocks as bring the card's buffer up to the lead: what the
  // card played since the last call, so the capture's reads follow the
  // card's clock and its rate correction keeps the two together. A card that
  // cannot tell its level gets one block per call (its calls come every 10 ms).
  // A capture that runs late leaves the card to play from its buffer: the
  // card waits for it (its sound comes in a burst when the capture's thread
  // runs again) down to kAudioFloorFrames, and only then takes silence.
  std::uint32_t blocks = 1;
  std::uint32_t buffered = 0;
  const bool levelKnown = SUCCEEDED(output->GetBufferedAudioSampleFrameCount(&buffered));
  if (levelKnown) {
    const std::uint32_t lead = ProgramAudioLeadFrames(output);
    blocks = buffered >= lead ? 0 : (lead - buffered + kAudioBlockFrames - 1) / kAudioBlockFrames;
    blocks = std::min(blocks, kMaxBlocksPerCall);
  }
  // The delay of the last captured frame scheduled in this call, from its
  // delivery by the server to its leaving the card; negative without one.
  std::int64_t delayUs = -1;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    // A refused block is offered again as it is: its sound was taken from the capture already.
    std::int64_t readDelayUs = m_bAudioBlockPending ? m_nAudioPendingDelayUs : -1;
    if (!m_bAudioBlockPending) {
      if (m_nAudioSilenceOwed >= std::int64_t(kAudioBlockFrames / 2)) {
        std::fill(m_audioBuffer.begin(), m_audioBuffer.begin() + kAudioBlockFrames * kAudioFrameBytes, 0);
        m_nAudioSilenceOwed -= kAudioBlockFrames;
      } else {
        if (levelKnown && buffered >= kAudioFloorFrames &&
            m_pProgramAudio->next(kAudioBlockFrames) == ProgramAudioCapture::Next::kShort)
          break;
        m_pProgramAudio->read(reinterpret_cast<std::int16_t*>(m_audioBuffer.data()), kAudioBlockFrames);
        readDelayUs = m_pProgramAudio->lastReadDelay().count();
      }
    }
    const std::uint32_t before = m_nAudioBlockCounter.load();
    ScheduleAudioBlock(output);
    m_bAudioBlockPending = m_nAudioBlockCounter.load() == before;
    m_nAudioPendingDelayUs = readDelayUs;
    if (m_bAudioBlockPending) break;
    buffered += kAudioBlockFrames;
    // The block's last frame leaves once the card has played all it holds.
    delayUs = readDelayUs < 0 ? -1 : readDelayUs + std::int64_t(buffered) * 1000000 / kAudioSampleRate;
  }
  if (levelKnown) {
    AlignProgramAudio(buffered);
    MeasureCaptureDelay(delayUs);
  }
}

void CHalvornDlg::AlignProgramAudio(std::uint32_t cardFrames) {
  // While the capture gives silence (no server, or its ring fills anew)
  // nothing of the page's sound is in flight.
  if (m_pProgramAudio->next(kAudioBlockFrames) == ProgramAudioCapture::Next::kSilence) {
    m_nAudioAlignCalls = 0;
    m_bAudioAlignPending = true;
    m_nAudioDelaySamples = 0;  // the capture starts anew: its delay is measured anew
    return;
  }
  if (!m_bAudioAlignPending) return;
  const double inFlight = double(cardFrames) + double(m_pProgramAudio->inFlight()) +
                          double(m_nAudioSilenceOwed > 0 ? m_nAudioSilenceOwed : 0);
  const double aim = double(m_nAudioLeadFrames) + kAudioBlockFrames / 2.0 + double(m_pProgramAudio->targetFrames());
  const double error = inFlight - aim;
  if (m_nAudioAlignCalls == 0) m_dAudioInFlightError = error;
  else m_dAudioInFlightError += (error - m_dAudioInFlightError) / kInFlightAverageCalls;
  if (++m_nAudioAlignCalls < std::uint32_t(kInFlightAverageCalls)) return;
  m_bAudioAlignPending = false;
  m_nAudioAlignCalls = 0;
  if (std::fabs(m_dAudioInFlightError) <= kInFlightToleranceFrames) return;
  const auto frames = std::llround(std::fabs(m_dAudioInFlightError));
  if (m_dAudioInFlightError < 0) m_nAudioSilenceOwed += frames;
  else m_pProgramAudio->drop(std::size_t(frames));
  ++m_nAudioAlignments;
}

void CHalvornDlg::MeasureCaptureDelay(std::int64_t delayUs) {
  // Only while the sound in flight is where the lead puts it: a lead just
  // taken, silence still to put in or capture still to drop would count as
  // the capture's own delay.
  if (delayUs < 0 || m_bAudioAlignPending || m_nAudioSilenceOwed > 0 || m_nAudioLeadFrames == 0) return;
  const double captureUs = double(delayUs) - double(m_nAudioLeadFrames) * 1e6 / kAudioSampleRate;
  if (m_nAudioDelaySamples < kCaptureDelaySamples) {
    ++m_nAudioDelaySamples;
    m_dAudioCaptureDelayUs += (captureUs - m_dAudioCaptureDelayUs) / double(m_nAudioDelaySamples);
  } else {
    m_dAudioCaptureDelayUs += (captureUs - m_dAudioCaptureDelayUs) * kCaptureDelayWeight;
  }
}

void CHalvornDlg::ScheduleAudioBlock(IDeckLinkOutput* output) {
  const std::uint32_t counter = m_nAudioBlockCounter.load();
  // 64-bit stream times: a 32-bit product would wrap after some hours on air.
  const BMDTimeValue blockStart = BMDTimeValue(m_nAudioBlockLength) * counter;
  std::uint32_t frames = m_nAudioSplitPoint;
  BMDTimeValue streamTime = blockStart;
  if (m_nAudioSplitFlag != 0) {
    frames = m_nAudioBlockLength - m_nAudioSplitPoint;
    streamTime = blockStart + m_nAudioSplitPoint;
  }
  // Every block is read from the start of the buffer; one longer than the
  // buffer is never offered, so the card cannot read past its end.
  if (m_audioBuffer.empty() || std::size_t(frames) * kAudioFrameBytes > m_audioBuffer.size()) return;
  if (SUCCEEDED(output->ScheduleAudioSamples(m_audioBuffer.data(), frames, streamTime, m_nAudioTimeScale, nullptr)))
    m_nAudioBlockCounter.fetch_add(1);
}
