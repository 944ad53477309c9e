#pragma once

// A main window whose software card driver is configured by the test.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyer/output/soft_card.h"
#include "tests/app/main_window_fixture.h"
#include "tests/output/soft_card_config_file.h"

class CardWindowTest : public MainWindowTest {
 protected:
  // Opens the window with the driver configuration `json` (none: the driver's default).
  CHalvornDlg& openWith(const std::optional<std::string>& json, std::vector<const char*> args = {}) {
    config.reset();  // the previous file restores the setting it found before this one is made
    useDefault.reset();
    if (json) config = std::make_unique<testsupport::SoftCardConfigFile>(json);
    else useDefault = std::make_unique<testsupport::DefaultSoftCardConfig>();
    return open(std::move(args));
  }

  void TearDown() override {
    MainWindowTest::TearDown();
    config.reset();
    useDefault.reset();
  }

  std::vector<std::string> listEntries(Gtk::ComboBoxText* list) {
    std::vector<std::string> entries;
    for (const Gtk::TreeRow& row : list->get_model()->children()) {
      Glib::ustring text;
      row.get_value(list->get_entry_text_column(), text);
      entries.push_back(text.raw());
    }
    return entries;
  }

  // The software card behind a record of the controller.
  ComPtr<SoftCard> softCard(const DeviceRecord* record) {
    for (const ComPtr<SoftCard>& card : LiveSoftCards())
      if (static_cast<IDeckLink*>(card.get()) == record->deckLink.get()) return card;
    return nullptr;
  }

  std::unique_ptr<testsupport::SoftCardConfigFile> config;
  std::unique_ptr<testsupport::DefaultSoftCardConfig> useDefault;
};
