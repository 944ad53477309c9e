// The controller's sound: which playback endpoint of the system is the
// default (listed at start-up, set by "Set output audio device" and the remote
// command), and the card's embedded audio stream, fed from a silent buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "keyer/app/halvorn_dlg.h"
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

// Endpoint roles: console, multimedia, communications. The sound server has a
// single default, so all three name the same sink.
constexpr int kEndpointRoles[] = {0, 1, 2};

}  // namespace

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
  if (m_pAudioEndpoints->defaultEndpoint(&defaultEndpoint)) m_strCurrentAudioDevice = defaultEndpoint.friendlyName;

  SilentUpdate guard(*this);
  for (const AudioEndpoint& endpoint : m_pAudioEndpoints->activeEndpoints()) {
    if (m_cmbAudio) m_cmbAudio->append(endpoint.friendlyName);
    // A later endpoint of the same name replaces the earlier one.
    m_audioEndpoints[endpoint.friendlyName] = endpoint.id;
  }

  if (m_strCurrentAudioDevice.empty() || !m_cmbAudio) return;
  const int index = FindEntryByPrefix(ComboEntries(m_cmbAudio), m_strCurrentAudioDevice);
  if (index >= 0) m_cmbAudio->set_active(index);
}

void CHalvornDlg::SetOutputAudioDevice() {
  if (!m_cmbAudio || m_cmbAudio->get_active_row_number() < 0) return;
  const std::string name = m_cmbAudio->get_active_text().raw();
  const auto found = m_audioEndpoints.find(name);
  if (found == m_audioEndpoints.end()) return;
  SetDefaultAudioEndpoint(found->second);
  // The name is taken whether or not the server took the new default.
  m_strCurrentAudioDevice = name;
}

void CHalvornDlg::SetDefaultAudioEndpoint(const std::string& endpointId) {
  // A server that was missing at start-up may have come since.
  if (!m_pAudioEndpoints) m_pAudioEndpoints = AudioEndpoints::connect(kAudioServerTimeout);
  if (!m_pAudioEndpoints) return;
  // The results are not examined: a refused endpoint leaves the default as it
  // was. Only a server that has gone ends the round early, so that a stalled
  // one costs one time-out rather than three.
  for (int role : kEndpointRoles) {
    m_pAudioEndpoints->setDefaultEndpoint(endpointId, role);
    if (!m_pAudioEndpoints->connected()) break;
  }
}

// Card thread. The current card changes only after StopOutput has disabled
// its audio, which returns once no callback runs, so no lock is needed here.
HRESULT CHalvornDlg::RenderAudioSamples(bool preroll) {
  IDeckLinkOutput* output = m_pCurrentDevice ? m_pCurrentDevice->output.get() : nullptr;
  if (!output) return S_OK;
  // Every start of output prerolls the stream anew and starts playback at
  // time 0, so the stream's blocks count from 0 again; otherwise a second
  // start would place its first block hours after the playback start time.
  if (preroll && m_bAudioStreamPlaying) m_nAudioBlockCounter = 0;
  m_bAudioStreamPlaying = !preroll;
  ScheduleAudioBlock(output);
  if (preroll) output->StartScheduledPlayback(kPlaybackStartTime, kPlaybackTimeScale, kPlaybackSpeed);
  return S_OK;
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
