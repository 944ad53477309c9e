#pragma once

// A main window on a PulseAudio server of the test's own whose one software
// card, "Air", plays PAL and records its embedded audio to a WAV file of the
// test's own (monitorAudioFile), removed afterwards.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "keyer/output/soft_card.h"
#include "tests/audio/audio_window_fixture.h"
#include "tests/output/soft_card_config_file.h"
#include "tests/output/wav_file.h"
#include "tests/support/http_server.h"

namespace testsupport {

class RecordingCardTest : public AudioControllerTest {
 protected:
  static constexpr const char* kCardName = "Air";

  void SetUp() override {
    AudioControllerTest::SetUp();
    if (IsSkipped()) return;
    wavPath = (std::filesystem::temp_directory_path() / ("korvane-air-" + std::to_string(getpid()) + ".wav")).string();
    std::filesystem::remove(wavPath);
    card = std::make_unique<SoftCardConfigFile>(std::string(R"({"cards": [{"modelName": ")") + kCardName +
                                                R"(", "modes": ["PAL"], "monitorAudioFile": ")" + wavPath + R"("}]})");
  }
  void TearDown() override {
    AudioControllerTest::TearDown();
    card.reset();
    std::error_code ec;
    std::filesystem::remove(wavPath, ec);
  }
  // Goes to a page of the test's own; the output starts with it.
  void play(CHalvornDlg& w, const std::string& page) {
    http.addPage("/page.html", page);
    w.m_editUrl->set_text(http.url("/page.html"));
    w.GoToUrl();
  }
  // The card's recording so far, interleaved stereo.
  std::vector<std::int16_t> recorded() { return readWav(wavPath, true).samples16(); }
  ComPtr<SoftCard> airCard() { return FindSoftCard(kCardName); }

  std::string wavPath;
  std::unique_ptr<SoftCardConfigFile> card;
  HttpServer http;
};

}  // namespace testsupport
