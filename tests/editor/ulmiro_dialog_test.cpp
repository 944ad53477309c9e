// The editor's dialog, driven as a real GTK dialog.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gdk/gdkkeysyms.h>

#include "db/settings_records.h"
#include "platform/dialog_units.h"
#include "tests/db/sqlite_file.h"
#include "tests/editor/editor_fixture.h"

namespace {

using platform::dluToPixelsX;
using platform::dluToPixelsY;
using testsupport::executeSql;
using testsupport::queryRows;
using testsupport::Rows;

// The digest that the Md5HexIsUppercase test expects for zero bytes, and so the Password row of a
// freshly created table.
constexpr char kEmptyDigest[] = "D41D8CD98F00B204E9800998ECF8427E";
constexpr char kSaved[] = "Configuration saved successfully";

// Reads the whole table, so a comparison also catches rows that were added or lost. The order by
// UserId makes the row order part of what is compared.
Rows users(const std::string& path) { return queryRows(path, "select Name, Auth from Users order by UserId"); }
const Rows kDefaultUsers = {{"User", "User"}, {"Password", kEmptyDigest}, {"Port", "8081"}};

// GoogleTest builds a new fixture for each test, so each one starts with its own data folder and
// an empty list of recorded boxes.
class UlmiroDialogTest : public testsupport::EditorTest {};

// A key event on the dialog the way the window system delivers it.
void sendKey(Gtk::Window& window, guint keyval, GdkEventType type) {
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  // A failed assertion here returns from sendKey only, and the calling test runs on. Tests that
  // depend on the typing therefore check the field's text afterwards.
  ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count));
  GdkEvent* event = gdk_event_new(type);
  // gdk_event_free drops a reference on the event's window, so the event needs one of its own.
  // Without it the dialog's window would lose a reference with each key sent.
  event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  // The keymap can list several keys for one keyval. The first is taken, with its group, so that
  // the hardware code and the keyval describe the same key.
  event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  event->key.group = static_cast<guint8>(keys[0].group);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(event);
  gdk_event_free(event);
  // The entry array was allocated by GDK for the caller and is separate from the event, so it is
  // released on its own.
  g_free(keys);
}

// Sends no release, because the press alone is enough to trigger a key binding such as Escape.
void pressKey(Gtk::Window& window, guint keyval) { sendKey(window, keyval, GDK_KEY_PRESS); }

// Types ASCII text key by key into the field that has the focus.
void typeText(Gtk::Window& window, const std::string& text) {
  for (char c : text) {
    // The step through unsigned char keeps a byte above 127 from turning into a huge code point
    // where char is signed. Such bytes would still be taken singly, not as UTF-8 sequences, hence
    // ASCII only.
    const guint keyval = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c)));
    sendKey(window, keyval, GDK_KEY_PRESS);
    sendKey(window, keyval, GDK_KEY_RELEASE);
  }
}

// Clicks a button with the first mouse button, pressed and released inside it.
void clickWithMouse(Gtk::Button& button) {
  GdkDisplay* display = gdk_display_get_default();
  // A GTK button receives pointer events on a separate input window, not on the one it is drawn
  // in. The coordinates set below are relative to that window, so half the width and height is the
  // button's centre.
  GdkWindow* target = gtk_button_get_event_window(button.gobj());
  ASSERT_NE(target, nullptr);
  // A click takes both events in this order: the press arms the button and the release over it
  // emits clicked.
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.button = GDK_BUTTON_PRIMARY;
    event->button.x = button.get_allocated_width() / 2.0;
    event->button.y = button.get_allocated_height() / 2.0;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

TEST_F(UlmiroDialogTest, LayoutFollowsTheTemplateInDialogUnits) {
  auto dialog = openDialog();
  EXPECT_EQ(dialog->get_title(), "Ulmiro");
  EXPECT_FALSE(dialog->get_resizable());
  EXPECT_FALSE(dialog->get_skip_taskbar_hint());
  EXPECT_EQ(dialog->get_width(), dluToPixelsX(208));
  EXPECT_EQ(dialog->get_height(), dluToPixelsY(114));

  struct Control {
    std::optional<int> id;  // none for the labels
    const char* text;
    int x, y, width, height;  // dialog units
  };
  // The entries stand in the order of the container's children, since the loop below pairs them by
  // index. A label has no id, so its position in this list is all that ties it to its widget.
  const Control controls[] = {
      {std::nullopt, "Username:", 28, 16, 36, 8},  {CUlmiroDlg::IDC_USER, "", 72, 16, 116, 14},
      {std::nullopt, "Password:", 30, 37, 34, 8},  {CUlmiroDlg::IDC_PASSWORD, "", 72, 37, 116, 14},
      {std::nullopt, "Port", 50, 58, 14, 8},       {CUlmiroDlg::IDC_PORT, "", 72, 58, 40, 14},
      {CUlmiroDlg::IDC_CHANGE, "Change", 41, 83, 50, 14}, {CUlmiroDlg::IDCANCEL, "Exit", 126, 83, 50, 14},
  };
  Gtk::Container* client = dialog->GetDlgItem(CUlmiroDlg::IDC_USER)->get_parent();
  // Allocations are not relative to the parent container, so the container's own corner is
  // subtracted before comparing with template positions.
  const Gtk::Allocation origin = client->get_allocation();
  std::vector<Gtk::Widget*> children = client->get_children();
  ASSERT_EQ(children.size(), std::size(controls));
  for (size_t i = 0; i < children.size(); ++i) {
    const Control& c = controls[i];
    Gtk::Widget* widget = children[i];
    SCOPED_TRACE(c.text);
    if (c.id) {
      EXPECT_EQ(widget, dialog->GetDlgItem(*c.id));
    }
    const Gtk::Allocation at = widget->get_allocation();
    EXPECT_EQ(at.get_x() - origin.get_x(), dluToPixelsX(c.x));
    EXPECT_EQ(at.get_y() - origin.get_y(), dluToPixelsY(c.y));
    // A label's width depends on the font, so the template's width is not compared. The label must
    // instead hold its natural width and end by unit 72, where the fields start. "Username:"
    // starts at 28 and is 36 wide in the template, ending at 64, which leaves 8 units to grow.
    if (auto* label = dynamic_cast<Gtk::Label*>(widget)) {
      EXPECT_EQ(label->get_text(), c.text);
      // The text is shown whole and ends before the field it names.
      int minimum = 0, natural = 0;
      label->get_preferred_width(minimum, natural);
      EXPECT_GE(at.get_width(), natural);
      EXPECT_LE(at.get_x() - origin.get_x() + at.get_width(), dluToPixelsX(72));
      EXPECT_LE(at.get_height(), dluToPixelsY(14));
    } else {
      EXPECT_EQ(at.get_width(), dluToPixelsX(c.width));
      EXPECT_EQ(at.get_height(), dluToPixelsY(c.height));
    }
    if (auto* button = dynamic_cast<Gtk::Button*>(widget)) {
      EXPECT_EQ(button->get_label(), c.text);
      EXPECT_FALSE(button->has_default()) << "the dialog has no default button";
      EXPECT_FALSE(button->get_can_default());
    }
    if (auto* entry = dynamic_cast<Gtk::Entry*>(widget)) {
      EXPECT_EQ(entry->get_text(), "") << "the stored values are never shown";
      EXPECT_EQ(entry->get_visibility(), c.id != CUlmiroDlg::IDC_PASSWORD);
      EXPECT_TRUE(entry->get_has_frame());
      EXPECT_FALSE(entry->get_activates_default());
    }
  }
  EXPECT_TRUE(dialog->GetDlgItem(CUlmiroDlg::IDC_USER)->is_focus()) << "the user name field takes the focus";
}

TEST_F(UlmiroDialogTest, FirstRunCreatesUsersAndLaterRunsAddNothing) {
  ASSERT_FALSE(std::filesystem::exists(m_folder.korvane()));
  // The returned dialog is a temporary that is destroyed at the end of each pass, so the second
  // pass opens a database that already exists and must not add the three default rows again.
  for (int run = 0; run < 2; ++run) openDialog();
  EXPECT_EQ(users(m_folder.database()), kDefaultUsers);
  EXPECT_TRUE(m_boxes.boxes().empty());
}

TEST_F(UlmiroDialogTest, ChangeStoresTheFields) {
  struct Case {
    const char* user;
    const char* password;
    const char* port;
    const char* digest;
  };
  // The quotes and the SQL text must arrive in the table as plain data, with all three rows still
  // there. "08081" shows that the port is kept as text, leading zero included, and 65535 is the
  // highest port accepted.
  const Case cases[] = {
      {"O'Neil", "secret", "9000", "5EF50BDFAEBA5BE9DABDC9804099A663"},
      {"", "", "65535", kEmptyDigest},
      {"Jürgen", "pässwörd", "08081", "12841E4BA5E37D2FBFC78458C6714ADE"},
      {"x'); delete from Users; --", "'", "1", "3590CB8AF0BBB9E78C343B52B93773C9"},
  };
  // One dialog serves all the cases, so each save has to replace the values of the one before it.
  // Clearing the boxes in each pass keeps the count of one valid.
  auto dialog = openDialog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    m_boxes.clear();
    typeFields(*dialog, c.user, c.password, c.port);
    clickChange(*dialog);
    EXPECT_EQ(users(m_folder.database()), (Rows{{"User", c.user}, {"Password", c.digest}, {"Port", c.port}}));
    ASSERT_EQ(m_boxes.boxes().size(), 1u);
    EXPECT_EQ(m_boxes.boxes()[0].text, kSaved);
    EXPECT_EQ(m_boxes.boxes()[0].caption, "Information");
    EXPECT_TRUE(m_boxes.boxes()[0].hasOwner);
  }
}

TEST_F(UlmiroDialogTest, PortOutsideTheTcpRangeIsRefusedAndNothingIsWritten) {
  auto dialog = openDialog();
  typeFields(*dialog, "admin", "secret", "7000");
  clickChange(*dialog);
  // Values other than the defaults are saved first, so that both a write and a reset to the
  // defaults would show in the comparisons below.
  const Rows saved = {{"User", "admin"}, {"Password", "5EF50BDFAEBA5BE9DABDC9804099A663"}, {"Port", "7000"}};
  ASSERT_EQ(users(m_folder.database()), saved);

  // Typed key by key and sent with a mouse click, as the administrator does.
  for (const char* port : {"", "0", "000", "65536", "99999", "123456789012345678901234"}) {
    SCOPED_TRACE(std::string("port \"") + port + "\"");
    m_boxes.clear();
    // Typed keys add to what a field holds, so text left from the previous pass has to go first.
    typeFields(*dialog, "", "", "");
    field(*dialog, CUlmiroDlg::IDC_USER).grab_focus();
    typeText(*dialog, "intruder");
    field(*dialog, CUlmiroDlg::IDC_PASSWORD).grab_focus();
    typeText(*dialog, "other");
    field(*dialog, CUlmiroDlg::IDC_PORT).grab_focus();
    typeText(*dialog, port);
    // If the keys were lost, an empty port would be refused as well and the pass would succeed
    // without testing its own value.
    ASSERT_EQ(field(*dialog, CUlmiroDlg::IDC_USER).get_text(), "intruder") << "the keys did not reach the field";
    ASSERT_EQ(field(*dialog, CUlmiroDlg::IDC_PORT).get_text(), port);
    clickWithMouse(*dynamic_cast<Gtk::Button*>(dialog->GetDlgItem(CUlmiroDlg::IDC_CHANGE)));

    EXPECT_EQ(users(m_folder.database()), saved);
    ASSERT_EQ(m_boxes.boxes().size(), 1u);
    EXPECT_EQ(m_boxes.boxes()[0].caption, "Error");
    EXPECT_EQ(m_boxes.boxes()[0].text, "The port must be a number from 1 to 65535.");
    EXPECT_EQ(m_boxes.boxes()[0].buttons, platform::MessageBoxButtons::Ok);
    EXPECT_TRUE(m_boxes.boxes()[0].hasOwner) << "the box stands over the dialog";
    EXPECT_TRUE(dialog->GetDlgItem(CUlmiroDlg::IDC_PORT)->is_focus()) << "the port field is ready for the correction";
  }

  // The same way in, a port in range is stored as typed.
  m_boxes.clear();
  // Relies on the last refusal having left the focus in the port field, so no grab_focus comes
  // first. The other two fields still hold "intruder" and "other" from the last pass, and these
  // are now stored.
  field(*dialog, CUlmiroDlg::IDC_PORT).set_text("");
  typeText(*dialog, "00080");
  clickWithMouse(*dynamic_cast<Gtk::Button*>(dialog->GetDlgItem(CUlmiroDlg::IDC_CHANGE)));
  EXPECT_EQ(users(m_folder.database()), (Rows{{"User", "intruder"}, {"Password", "7984287B84D8FD15D5759890A3B95EF5"}, {"Port", "00080"}}));
  EXPECT_EQ(m_boxes.captions(), std::vector<std::string>{"Information"});
}

TEST_F(UlmiroDialogTest, OnlyAMissingPortRowIsAdded) {
  auto dialog = openDialog();
  // With both rows gone, the save must bring back Port but leave User missing. It still counts as
  // a success, with the usual Information box.
  executeSql(m_folder.database(), "delete from Users where Name in ('User', 'Port');");
  typeFields(*dialog, "admin", "secret", "7000");
  clickChange(*dialog);
  EXPECT_EQ(users(m_folder.database()), (Rows{{"Password", "5EF50BDFAEBA5BE9DABDC9804099A663"}, {"Port", "7000"}}));
  EXPECT_EQ(m_boxes.captions(), std::vector<std::string>{"Information"});
}

TEST_F(UlmiroDialogTest, PortFieldTakesDigitsOnly) {
  auto dialog = openDialog();
  Gtk::Entry& port = field(*dialog, CUlmiroDlg::IDC_PORT);
  // Each text goes in as a whole and loses what is not an ASCII digit: "80a8b1" becomes "8081",
  // and "-1" becomes "1" because the sign is dropped. The Arabic-Indic three in the last case is a
  // digit in Unicode but is dropped too.
  const std::pair<const char*, const char*> cases[] = {
      {"8081", "8081"}, {"80a8b1", "8081"}, {"-1", "1"}, {"x", ""}, {"٣12", "12"},
  };
  for (const auto& [typed, shown] : cases) {
    port.set_text(typed);
    EXPECT_EQ(port.get_text(), shown) << typed;
  }
  // The field still holds "12" from the last case. Inserting "9z9" at position 2 adds "99" and
  // gives "1299", so the filter also covers text added to existing content.
  int position = port.get_text_length();
  port.insert_text("9z9", 3, position);
  EXPECT_EQ(port.get_text(), "1299");
}

TEST_F(UlmiroDialogTest, EnterInAFieldOrEscapeClosesWithoutWriting) {
  // The entries are activated directly, which is the signal Enter raises in them, while Escape
  // goes through a real key event because it depends on the dialog's key handling.
  const std::pair<const char*, std::function<void(CUlmiroDlg&)>> ways[] = {
      {"Enter in user name", [](CUlmiroDlg& d) { field(d, CUlmiroDlg::IDC_USER).activate(); }},
      {"Enter in password", [](CUlmiroDlg& d) { field(d, CUlmiroDlg::IDC_PASSWORD).activate(); }},
      {"Enter in port", [](CUlmiroDlg& d) { field(d, CUlmiroDlg::IDC_PORT).activate(); }},
      {"Escape", [](CUlmiroDlg& d) { pressKey(d, GDK_KEY_Escape); }},
      {"Exit", [](CUlmiroDlg& d) { dynamic_cast<Gtk::Button*>(d.GetDlgItem(CUlmiroDlg::IDCANCEL))->clicked(); }},
  };
  for (const auto& [way, close] : ways) {
    SCOPED_TRACE(way);
    auto dialog = openDialog();
    std::optional<int> response;
    dialog->signal_response().connect([&](int id) { response = id; });
    // Port 1 is in range, so a save started by mistake would succeed and change the table instead
    // of being stopped by the port check.
    typeFields(*dialog, "intruder", "secret", "1");
    close(*dialog);
    // Waits for the response while running the main loop, as it need not arrive before the closing
    // call returns. Its id is not compared.
    EXPECT_TRUE(testsupport::pumpUntil([&] { return response.has_value(); }));
    EXPECT_EQ(users(m_folder.database()), kDefaultUsers);
  }
  EXPECT_TRUE(m_boxes.boxes().empty());
}

TEST_F(UlmiroDialogTest, DatabaseThatCannotBeOpenedLeavesTheDialogUsable) {
  // A plain file at the folder's path keeps the folder from being created, so the database inside
  // it cannot be opened.
  std::ofstream(m_folder.korvane()) << "a file where the folder belongs";
  auto dialog = openDialog();
  ASSERT_EQ(m_boxes.boxes().size(), 1u);
  EXPECT_EQ(m_boxes.boxes()[0].caption, "An Error Occured");
  EXPECT_EQ(m_boxes.boxes()[0].text, "SQLITE_CANTOPEN[14]: unable to open database file");
  EXPECT_TRUE(m_boxes.boxes()[0].hasOwner);

  m_boxes.clear();
  typeFields(*dialog, "admin", "secret", "7000");
  clickChange(*dialog);
  ASSERT_EQ(m_boxes.boxes().size(), 1u) << "no success follows the error";
  EXPECT_EQ(m_boxes.boxes()[0].caption, "Error");
  // rfind with position 0 tests for a prefix only. The error code after it is left open, unlike in
  // the opening error above.
  EXPECT_EQ(m_boxes.boxes()[0].text.rfind("SQLITE_", 0), 0u) << m_boxes.boxes()[0].text;
  EXPECT_FALSE(m_boxes.boxes()[0].hasOwner);
}

TEST_F(UlmiroDialogTest, SaveFailureKeepsTheStatementsAlreadyRun) {
  auto dialog = openDialog();
  // The trigger rejects just the update of the Password row. The User row, saved before it, keeps
  // its new value, and Port, which comes after it, stays at 8081: the save is not undone as a
  // whole and stops at the first error.
  executeSql(m_folder.database(),
             "create trigger refuse before update on Users when new.Name = 'Password' "
             "begin select raise(abort, 'refused'); end;");
  typeFields(*dialog, "admin", "secret", "7000");
  clickChange(*dialog);
  EXPECT_EQ(users(m_folder.database()), (Rows{{"User", "admin"}, {"Password", kEmptyDigest}, {"Port", "8081"}}));
  ASSERT_EQ(m_boxes.boxes().size(), 1u);
  EXPECT_EQ(m_boxes.boxes()[0].caption, "Error");
  EXPECT_EQ(m_boxes.boxes()[0].text, "SQLITE_CONSTRAINT[19]: refused");
  EXPECT_FALSE(m_boxes.boxes()[0].hasOwner);
}

// Uses no fixture, since MD5Hex is called without a dialog and needs no display.
TEST(UlmiroDigest, Md5HexIsUppercase) {
  // The last input has a zero byte in the middle and is built with an explicit length of 3. It
  // shows that the digest covers the given number of bytes and does not stop at the zero.
  const std::pair<std::string, const char*> cases[] = {
      {"", kEmptyDigest},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"The quick brown fox jumps over the lazy dog", "9E107D9D372BB6826BD81D3542A419D6"},
      {std::string("a\0b", 3), "70350F6027BCE3713F6B76473084309B"},
  };
  for (const auto& [bytes, digest] : cases)
    EXPECT_EQ(CUlmiroDlg::MD5Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), digest);
}

}  // namespace
