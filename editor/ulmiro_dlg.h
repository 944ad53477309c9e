#pragma once

// The editor's one dialog: the remote-control user name, password and port of
// the keyer, written into the Users table of settings.db.

#include <cstddef>
#include <memory>
#include <string>

#include <gtkmm.h>

#include "db/cppsqlite3.h"

class CUlmiroDlg : public Gtk::Dialog {
 public:
  // Control ids of the dialog template; GetDlgItem finds a control by them.
  static constexpr int IDC_USER = 1000;
  static constexpr int IDC_PASSWORD = 1001;
  static constexpr int IDC_CHANGE = 1004;
  static constexpr int IDC_PORT = 1005;
  static constexpr int IDCANCEL = 2;

  // Builds the dialog from its template (ulmiro_dlg.ui under the resources).
  // Throws Glib::Error when the template cannot be read.
  static std::unique_ptr<CUlmiroDlg> Create();

  CUlmiroDlg(BaseObjectType* object, const Glib::RefPtr<Gtk::Builder>& builder);
  ~CUlmiroDlg() override;

  // Runs OnInitDialog, shows the dialog and waits until it ends; returns the response.
  int DoModal();

  // Prepares the folder, the database and the Users table. The fields stay
  // empty: the editor never shows what is stored.
  bool OnInitDialog();
  // Writes the three fields to the Users table; a port outside 1 to 65535
  // (or none) is refused with an error box and nothing is written.
  void OnChange();

  Gtk::Widget* GetDlgItem(int id) const;
  CppSQLite3DB& database() { return m_db; }

  // MD5 of the bytes as 32 uppercase hexadecimal digits; empty if the digest
  // cannot be computed.
  static std::string MD5Hex(const unsigned char* bytes, std::size_t count);

 private:
  void filterDigits(const Glib::ustring& text, int* position);

  Glib::RefPtr<Gdk::Pixbuf> m_hIcon;
  CppSQLite3DB m_db;

  Gtk::Entry* m_pUser = nullptr;
  Gtk::Entry* m_pPassword = nullptr;
  Gtk::Entry* m_pPort = nullptr;
  Gtk::Button* m_pChange = nullptr;
  Gtk::Button* m_pExit = nullptr;
};
