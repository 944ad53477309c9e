#pragma once

// Drives the editor's real dialog in-process on the test display: a fresh
// settings folder, message boxes recorded instead of shown.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include "editor/ulmiro_dlg.h"
#include "tests/support/main_loop.h"
#include "tests/support/message_box_recorder.h"
#include "tests/support/temp_data_folder.h"

namespace testsupport {

class EditorTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!gdk_display_get_default()) GTEST_SKIP() << "needs a display";
    Gtk::Main::init_gtkmm_internals();
  }

  // The dialog as DoModal shows it, without entering its modal loop.
  std::unique_ptr<CUlmiroDlg> openDialog() {
    auto dialog = CUlmiroDlg::Create();
    dialog->OnInitDialog();
    dialog->show();
    Gtk::Widget* user = dialog->GetDlgItem(CUlmiroDlg::IDC_USER);
    EXPECT_TRUE(pumpUntil([&] { return dialog->get_mapped() && user->get_allocated_width() > 1; }));
    return dialog;
  }

  static Gtk::Entry& field(CUlmiroDlg& dialog, int id) { return *dynamic_cast<Gtk::Entry*>(dialog.GetDlgItem(id)); }

  static void typeFields(CUlmiroDlg& dialog, const std::string& user, const std::string& password,
                         const std::string& port) {
    field(dialog, CUlmiroDlg::IDC_USER).set_text(user);
    field(dialog, CUlmiroDlg::IDC_PASSWORD).set_text(password);
    field(dialog, CUlmiroDlg::IDC_PORT).set_text(port);
  }

  static void clickChange(CUlmiroDlg& dialog) {
    dynamic_cast<Gtk::Button*>(dialog.GetDlgItem(CUlmiroDlg::IDC_CHANGE))->clicked();
  }

  TempDataFolder m_folder;
  MessageBoxRecorder m_boxes;
};

}  // namespace testsupport
