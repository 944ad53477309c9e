// The main window: start-up with defaults and with stored settings, the
// command line's first step, a database that cannot be opened, the ways of
// closing, and Enter as "Go".

#include <filesystem>

#include "platform/decimal.h"
#include "tests/app/main_window_fixture.h"

namespace {

// Drives a real main window through its controls and through key and timer events, then compares
// the controls, the state and the settings database. Rows for LastSettings are written before the
// window opens, because it reads them at start-up. Stored values are checked after the dialog has
// ended, which is when they are saved. Tests that use sendKey first show the window and wait until
// it is mapped.
std::string zoomText(CHalvornDlg& dlg) { return dlg.m_cmbZoom->get_active_text(); }

void sendKey(Gtk::Widget& widget, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // The event goes to the top-level window, which passes the key to its focused control; the
  // widget only serves to find that window. gdk_event_free drops a reference to the window, so one
  // is taken here to balance it.
  event->key.window = GDK_WINDOW(g_object_ref(widget.get_toplevel()->get_window()->gobj()));
  event->key.send_event = TRUE;
  event->key.keyval = keyval;
  event->key.time = GDK_CURRENT_TIME;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // GTK 3 looks at an event's device when it routes the event, and one made by hand has none until
  // it is set.
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

TEST_F(MainWindowTest, FirstStartWithDefaults) {
  CHalvornDlg& w = open();
  EXPECT_EQ(w.m_pWindow->get_title(), "Korvane Trevalon");
  EXPECT_TRUE(boxes.boxes().empty());
  EXPECT_EQ(w.State().keyLevel, 255);
  EXPECT_EQ(w.m_sldKeyLevel->get_value(), 255);
  EXPECT_EQ(w.m_lblKeyLevel->get_text(), "Key Level:(255)");
  EXPECT_EQ(w.State().zoom.selected, 0);
  EXPECT_EQ(zoomText(w), "100");
  EXPECT_FALSE(w.m_chkShowPreview->get_active());
  EXPECT_FALSE(w.State().previewShown);
  EXPECT_TRUE(w.State().url.empty());
  EXPECT_EQ(w.m_editUrl->get_max_length(), 0) << "the typing limit must not cut a URL the program sets";
  EXPECT_FALSE(w.State().online);
  // The status label takes no clicks (no text selection, no focus) and the
  // list's headers do nothing when clicked.
  EXPECT_FALSE(w.m_lblStatus->get_selectable());
  EXPECT_FALSE(w.m_lblStatus->get_can_focus());
  EXPECT_FALSE(w.m_lstBookmarks->get_headers_clickable());
  // The default rows check Internal Keying, which the default software card has.
  ASSERT_TRUE(w.m_pCurrentDevice) << "the default software card";
  const bool internal = (w.m_pCurrentDevice->keyingCaps & 1) != 0;
  ASSERT_TRUE(internal);
  EXPECT_EQ(w.CheckedKeyingButton(), 1014);
  EXPECT_EQ(w.State().keyingMode, 1);

  // The zoom list reads as sorted text.
  std::vector<std::string> zooms;
  for (int i = 0; i < 4; ++i) {
    w.m_cmbZoom->set_active(i);
    zooms.push_back(zoomText(w));
    EXPECT_EQ(w.State().zoom.selectedText(), zooms.back()) << "the choice is the state's";
  }
  // Text order puts "100" before "25", so the index does not follow size: 0 is 100, 2 is 50 and 3
  // is 75. The Zoom setting and the zoom option hold this index, not the number shown.
  EXPECT_EQ(zooms, (std::vector<std::string>{"100", "25", "50", "75"}));
  // The loop ends on index 3. Closing saves the selected index, so the check for Zoom 0 below
  // depends on this reset.
  w.m_cmbZoom->set_active(0);

  close();
  EXPECT_TRUE(std::filesystem::exists(folder.database()));
  EXPECT_EQ(lastSetting("keylevel"), 255);
  EXPECT_EQ(lastSetting("noKey"), internal ? 0 : 1);
  EXPECT_EQ(lastSetting("intKey"), internal ? 1 : 0);
  EXPECT_EQ(lastSetting("Zoom"), 0);
  EXPECT_EQ(lastSetting("ShowPreview"), 0);
}

TEST_F(MainWindowTest, StoredSettingsAreRestoredAndMissingRowsKeepInitialValues) {
  prepareDatabase({
      "create table LastSettings(SettingId integer primary key, Name char(50), iValue int);",
      "insert into LastSettings (Name, iValue) values ('intKey', 0);",
      "insert into LastSettings (Name, iValue) values ('noKey', 0);",
      "insert into LastSettings (Name, iValue) values ('ShowPreview', 1);",
      "insert into LastSettings (Name, iValue) values ('Zoom', 2);",
      "insert into LastSettings (Name, iValue) values ('extKey', 1);",
      "insert into LastSettings (Name, iValue) values ('unknown', 9);",
  });
  // No keylevel row: the level keeps the window's 255, and exit adds no row.
  CHalvornDlg& w = open({"keylevel=300"});
  EXPECT_TRUE(boxes.boxes().empty());
  EXPECT_EQ(w.State().keyLevel, 255);
  EXPECT_TRUE(w.State().previewShown);
  EXPECT_TRUE(w.m_chkShowPreview->get_active());
  EXPECT_EQ(zoomText(w), "50");
  // The default software card keys externally, so the stored External stays.
  ASSERT_FALSE(w.m_deviceRecords.empty());
  EXPECT_EQ(w.CheckedKeyingButton(), 1015);
  EXPECT_EQ(w.State().keyingMode, 2);
  close();
  EXPECT_EQ(lastSetting("keylevel"), testsupport::kNoSuchRow);
  EXPECT_EQ(lastSetting("extKey"), 1);
  EXPECT_EQ(lastSetting("intKey"), 0);
  EXPECT_EQ(lastSetting("Zoom"), 2);
}

TEST_F(MainWindowTest, CommandLineFirstStepAppliesEachOptionOnItsOwn) {
  CHalvornDlg& w = open({"keying=1", "keylevel=100", "zoom=3", "preview=1", "mode=none"});
  EXPECT_EQ(w.State().keyLevel, 100);
  EXPECT_EQ(w.m_lblKeyLevel->get_text(), "Key Level:(100)");
  EXPECT_EQ(zoomText(w), "75");
  EXPECT_TRUE(w.State().previewShown);
  EXPECT_TRUE(w.m_chkShowPreview->get_active());
  ASSERT_FALSE(w.m_deviceRecords.empty());
  EXPECT_EQ(w.CheckedKeyingButton(), 1014);
  EXPECT_EQ(w.State().keyingMode, 1);
  close();
  // Values from the command line are saved on exit like values set by hand, so they replace what
  // was stored.
  EXPECT_EQ(lastSetting("keylevel"), 100);
  EXPECT_EQ(lastSetting("ShowPreview"), 1);
  EXPECT_EQ(lastSetting("Zoom"), 3);
}

TEST_F(MainWindowTest, ADatabaseThatCannotBeOpenedStillGivesAWindow) {
  // A folder in place of the database file.
  std::filesystem::create_directories(folder.database());
  CHalvornDlg& w = open();
  auto captions = boxes.captions();
  ASSERT_EQ(captions.size(), 2u);
  EXPECT_EQ(captions[0], "An Error Occured");
  EXPECT_TRUE(boxes.boxes()[0].hasOwner);
  EXPECT_EQ(captions[1], "Error");
  EXPECT_FALSE(boxes.boxes()[1].hasOwner);
  EXPECT_EQ(w.State().keyLevel, 255);
  EXPECT_EQ(zoomText(w), "100");
  close();
  // captions is a copy taken before closing, so it is fetched again. The close adds one more
  // message, making three.
  captions = boxes.captions();
  ASSERT_EQ(captions.size(), 3u);
  EXPECT_EQ(captions[2], "Error");
}

TEST_F(MainWindowTest, EscapeAndTheCloseBoxBothSaveTheSettings) {
  for (bool escape : {true, false}) {
    CHalvornDlg& w = open();
    w.m_pWindow->show();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return w.m_pWindow->get_mapped(); }));
    // The two passes share one settings folder, so they use different values: a 40 left by the
    // first cannot pass for a save by the second.
    w.m_sldKeyLevel->set_value(escape ? 40 : 41);
    if (escape) {
      sendKey(*w.m_editUrl, GDK_KEY_Escape);
    } else {
      w.m_pWindow->close();  // the window manager's close: delete-event
    }
    EXPECT_TRUE(testsupport::pumpUntil([&] { return !w.m_pWindow->get_visible(); }));
    // The event has already ended the dialog, so the fixture's close(), which would call OnClose
    // again, is not used. Resetting dlg also keeps TearDown from closing it, and w must not be
    // used afterwards.
    w.DestroyWindow();
    dlg.reset();
    EXPECT_EQ(lastSetting("keylevel"), escape ? 40 : 41) << (escape ? "Escape" : "close box");
  }
}

TEST_F(MainWindowTest, EnterInTheUrlBoxActsAsGo) {
  CHalvornDlg& w = open();
  w.m_pWindow->show();
  ASSERT_TRUE(testsupport::pumpUntil([&] { return w.m_pWindow->get_mapped(); }));
  w.m_editUrl->grab_focus();
  w.m_editUrl->set_text("127.0.0.1:9/never");
  sendKey(*w.m_editUrl, GDK_KEY_Return);
  // No main loop runs after the key: gtk_main_do_event returns once the handlers have run, so the
  // output must have started by then, without waiting for the page.
  EXPECT_TRUE(w.m_bOutputRunning);
}

TEST_F(MainWindowTest, ATimerOfAnotherIdGoesToTheDefaultHandling) {
  CHalvornDlg& w = open();
  unsigned before = CHalvornDlgTestAccess::defaultProcessed(w);
  w.handle().post(platform::WM_TIMER, 1234, 0);
  ASSERT_TRUE(testsupport::pumpUntil([&] { return CHalvornDlgTestAccess::defaultProcessed(w) == before + 1; }));
}
