#pragma once

// A main window on a PulseAudio server of the test's own.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/app/main_window_fixture.h"
#include "tests/audio/private_pulse_server.h"

namespace testsupport {

// The keyer waits at most 2 s for the sound server; beyond that, generous
// room for a loaded machine.
constexpr auto kServerTimeout = std::chrono::seconds(2);
constexpr auto kNoHang = kServerTimeout + std::chrono::seconds(8);

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

// The entries of the audio device list 1028, in order.
inline std::vector<std::string> audioList(CHalvornDlg& w) {
  std::vector<std::string> entries;
  for (const Gtk::TreeRow& row : w.m_cmbAudio->get_model()->children()) {
    Glib::ustring text;
    row.get_value(w.m_cmbAudio->get_entry_text_column(), text);
    entries.push_back(text);
  }
  return entries;
}

// Presses "Set output audio device" (1029) and waits, pumping the window,
// until the sound server's answer has come back (the server is asked off the
// user-interface thread).
inline void pressSetAudio(CHalvornDlg& w) {
  w.m_btnSetAudio->clicked();
  pumpUntil([&] { return w.m_nAudioRequestsPending == 0; }, std::chrono::milliseconds(10000));
  pumpFor(std::chrono::milliseconds(10));
}

class AudioControllerTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    if (IsSkipped()) return;
    if (!server.running()) GTEST_SKIP() << "no PulseAudio server for the test: " << server.failure();
  }
  // Adds null sinks in this order and makes defaultSink the server's default.
  void addSinks(const std::vector<std::pair<std::string, std::string>>& sinks, const std::string& defaultSink) {
    for (const auto& [name, description] : sinks) ASSERT_TRUE(server.addNullSink(name, description)) << name;
    ASSERT_TRUE(server.pactl({"set-default-sink", defaultSink}));
  }

  PrivatePulseServer server;
};

}  // namespace testsupport
