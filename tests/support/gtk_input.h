#pragma once

// Input events as the X server would deliver them, handed to GTK's own event
// dispatch (gtk_main_do_event), so that bindings, default handlers and the
// window's key handling all run as they do for an operator.

#include <gtk/gtk.h>

#include <gtkmm.h>

namespace testsupport {

// A key press and its release for the key that makes keyval, sent to the
// widget's top-level window: GTK passes them to the window's focus widget.
// The hardware keycode comes from the display's keymap, since key bindings
// are looked up by it.
inline void pressKey(Gtk::Widget& anyWidgetInWindow, guint keyval, GdkModifierType state = GdkModifierType(0)) {
  GdkWindow* window = anyWidgetInWindow.get_toplevel()->get_window()->gobj();
  GdkDisplay* display = gdk_window_get_display(window);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 keycode = 0;
  guint8 group = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count) && count > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
    group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.keyval = keyval;
    event->key.state = state;
    event->key.hardware_keycode = keycode;
    event->key.group = group;
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Gives the widget the keyboard focus and presses the key on it.
inline void pressKeyOn(Gtk::Widget& widget, guint keyval) {
  widget.grab_focus();
  pressKey(widget, keyval);
}

// One button event of the primary button at (x, y) of the GDK window.
inline void sendButton(GdkWindow* window, GdkEventType type, double x, double y) {
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.x = x;
  event->button.y = y;
  event->button.button = 1;
  event->button.time = GDK_CURRENT_TIME;
  if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// A single click, then a double click, as X reports them: press, release,
// press, double press, release.
inline void clickAt(GdkWindow* window, double x, double y) {
  sendButton(window, GDK_BUTTON_PRESS, x, y);
  sendButton(window, GDK_BUTTON_RELEASE, x, y);
}
inline void doubleClickAt(GdkWindow* window, double x, double y) {
  sendButton(window, GDK_BUTTON_PRESS, x, y);
  sendButton(window, GDK_BUTTON_RELEASE, x, y);
  sendButton(window, GDK_BUTTON_PRESS, x, y);
  sendButton(window, GDK_2BUTTON_PRESS, x, y);
  sendButton(window, GDK_BUTTON_RELEASE, x, y);
}

// The centre of a tree view's row in its bin window's coordinates.
inline void rowCentre(Gtk::TreeView& view, int row, double& x, double& y) {
  Gdk::Rectangle area;
  view.get_background_area(Gtk::TreeModel::Path(std::to_string(row)), *view.get_column(0), area);
  int bx = 0, by = 0;
  view.convert_tree_to_bin_window_coords(area.get_x() + area.get_width() / 2, area.get_y() + area.get_height() / 2, bx,
                                         by);
  x = bx;
  y = by;
}

}  // namespace testsupport
