// The check of a remote client's credentials against the Users table that the
// user editor writes.

#include <string>

#include "db/settings_records.h"
#include "keyer/app/halvorn_dlg.h"
#include "keyer/remote/c_md5.h"
#include "platform/debug_output.h"
#include "platform/message_box.h"
#include "platform/text.h"

bool CHalvornDlg::CheckClientCredentials(const std::string& passwordDigest, const std::string& userDigest) {
  settings::StoredCredentials stored;
  try {
    // Read on every request, so that credentials saved by the editor count at once.
    stored = settings::ReadCredentials(m_db);
  } catch (const CppSQLite3Exception& e) {
    ReportRemoteDatabaseError(e.errorMessage());
    return false;
  }
  RemoteDatabaseReadsAgain();
  // Without both rows there is nothing to check against: an empty stored
  // digest must not let an empty password in.
  if (!stored.user || !stored.passwordDigest) return false;
  const std::string& storedUser = *stored.user;
  const std::string& storedPasswordDigest = *stored.passwordDigest;

  // The user name is hashed in the bytes the editor stored it in.
  cMD5 md5;
  md5.Update(storedUser.data(), storedUser.size());
  const std::string userNameDigest = md5.HexDigest();
  return platform::equalsNoCase(userNameDigest, userDigest) && platform::equalsNoCase(storedPasswordDigest, passwordDigest);
}

void CHalvornDlg::ReportRemoteDatabaseError(const std::string& message) {
  static constexpr const char kCaption[] = "Error";
  // Any client, on any number of connections, could raise the failure again
  // and again: the operator sees one box until the table reads again, the
  // rest are counted here, and the window (and with it the output) never waits.
  if (m_bRemoteDatabaseErrorShown) {
    ++m_nRemoteDatabaseErrorsSinceShown;
    platform::debugPrintf("Remote control: %s (%lu more since the box, not shown)\n", message.c_str(),
                          m_nRemoteDatabaseErrorsSinceShown);
    return;
  }
  platform::debugPrintf("Remote control: %s\n", message.c_str());
  m_bRemoteDatabaseErrorShown = true;
  m_nRemoteDatabaseErrorsSinceShown = 0;
  platform::messageBoxNonBlocking(message, kCaption);
}

void CHalvornDlg::RemoteDatabaseReadsAgain() {
  if (!m_bRemoteDatabaseErrorShown) return;
  platform::debugPrintf("Remote control: the settings database reads again (%lu failures after the box)\n",
                        m_nRemoteDatabaseErrorsSinceShown);
  m_bRemoteDatabaseErrorShown = false;
  m_nRemoteDatabaseErrorsSinceShown = 0;
}
