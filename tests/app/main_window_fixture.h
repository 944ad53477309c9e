#pragma once

// A main window on a fresh settings folder, with message boxes recorded.

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "db/cppsqlite3.h"
#include "keyer/app/custom_command_line_info.h"
#include "keyer/app/halvorn_dlg.h"
#include "platform/data_folder.h"
#include "platform/decimal.h"
#include "platform/preview_ended_event.h"
#include "tests/support/main_loop.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/last_settings.h"
#include "tests/support/temp_data_folder.h"

// What only tests read of the controller.
struct CHalvornDlgTestAccess {
  static unsigned defaultProcessed(const CHalvornDlg& dlg) { return dlg.m_nDefaultProcessed; }
  static int previewAccumulator(const CHalvornDlg& dlg) { return dlg.m_nPreviewAccumulator; }
  // The keyer state to set a value as no control or command does (marked changed).
  static KeyerState& editState(CHalvornDlg& dlg) { return dlg.EditState(); }
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdk_display_get_default()) GTEST_SKIP() << "needs a display";
    platform::createPreviewEndedEvent();
  }
  void TearDown() override {
    if (dlg) close();
    platform::closePreviewEndedEvent();
  }

  // Parses the arguments and creates the window (creation and initialisation).
  CHalvornDlg& open(std::vector<const char*> args = {}) {
    args.insert(args.begin(), "halvorn");
    cmd = std::make_unique<CCustomCommandLineInfo>();
    cmd->ParseCommandLine(static_cast<int>(args.size()), args.data());
    dlg = makeDialog ? makeDialog(*cmd) : std::make_unique<CHalvornDlg>(*cmd);
    EXPECT_TRUE(dlg->Create());
    testsupport::pumpFor(std::chrono::milliseconds(20));
    return *dlg;
  }

  // Ends the dialog as the close box does and destroys the window and the controller.
  void close() {
    dlg->OnClose();
    dlg->DestroyWindow();
    dlg.reset();
  }

  // Writes statements into the settings database before the window opens.
  void prepareDatabase(const std::vector<const char*>& statements) {
    platform::createDirectory(folder.korvane());
    CppSQLite3DB db;
    db.open(folder.database());
    for (const char* statement : statements) db.runStatement(statement);
  }

  int lastSetting(const char* name) { return testsupport::readLastSetting(folder.database(), name); }

  testsupport::TempDataFolder folder;
  // Set before open() for a test that runs its own subclass of the controller.
  std::function<std::unique_ptr<CHalvornDlg>(const CCustomCommandLineInfo&)> makeDialog;
  testsupport::MessageBoxRecorder boxes;
  std::unique_ptr<CCustomCommandLineInfo> cmd;
  std::unique_ptr<CHalvornDlg> dlg;
};
