// The check of a remote client's credentials against the Users table that the
// user editor writes.

#include <string>

#include "keyer/app/halvorn_dlg.h"
#include "keyer/remote/c_md5.h"
#include "platform/debug_output.h"
#include "platform/message_box.h"
#include "platform/text.h"

bool CHalvornDlg::CheckClientCredentials(const std::string& passwordDigest, const std::string& userDigest) {
  static constexpr const char kUsersQuery[] = "select * from Users;";
  std::string storedUser;
  std::string storedPasswordDigest;
  bool hasUser = false;
  bool hasPassword = false;
  try {
    CppSQLite3Table table = m_db.loadTable(kUsersQuery);
    // Read on every request, so that credentials saved by the editor count at once.
    for (int row = 0; row < table.rowCount(); ++row) {
      table.selectRow(row);
      const std::string name = table.cellOrEmpty(1);
      if (name == "User") {
        storedUser = table.cellOrEmpty(2);
        hasUser = true;
      } else if (name == "Password") {
        storedPasswordDigest = table.cellOrEmpty(2);
        hasPassword = true;
      }
    }
  } catch (const CppSQLite3Exception& e) {
    ReportRemoteDatabaseError(e.errorMessage());
    return false;
  }
  // Without both rows there is nothing to check against: an empty stored
  // digest must not let an empty password in.
  if (!hasUser || !hasPassword) return false;

  // The user name is hashed in the bytes the editor stored it in.
  cMD5 md5;
  md5.Update(storedUser.data(), storedUser.size());
  const std::string userNameDigest = md5.HexDigest();
  return platform::equalsNoCase(userNameDigest, userDigest) && platform::equalsNoCase(storedPasswordDigest, passwordDigest);
}

void CHalvornDlg::ReportRemoteDatabaseError(const std::string& message) {
  static constexpr const char kCaption[] = "Error";
  platform::debugPrintf("Remote control: %s\n", message.c_str());
  // Any client could raise the failure again and again; the operator hears of
  // it once per connection, and the window (and with it the output) never waits.
  const std::uint64_t serial = m_service.ConnectionSerial();
  if (serial == m_nRemoteErrorReportedSerial) return;
  m_nRemoteErrorReportedSerial = serial;
  platform::messageBoxNonBlocking(message, kCaption);
}
