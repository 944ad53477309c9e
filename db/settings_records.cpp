#include "db/settings_records.h"

#include <sqlite3.h>

#include "platform/data_folder.h"
#include "platform/decimal.h"

namespace settings {

namespace {

// Runs the creation of one table and its default rows as one transaction, so a
// failure part-way (a lock held past the time-out, a full disk) leaves no table
// with rows missing: such a table would be kept as it is at every later start.
template <class Steps>
void createAtomically(CppSQLite3DB& db, Steps steps) {
  db.runStatement("begin;");
  try {
    steps();
    db.runStatement("commit;");
  } catch (const CppSQLite3Exception&) {
    try {
      db.runStatement("rollback;");
    } catch (const CppSQLite3Exception&) {
      // Nothing was committed; closing the connection ends the transaction.
    }
    throw;
  }
}

void openSettingsDatabase(CppSQLite3DB& db) {
  // An existing folder is no error; a folder that cannot be made shows up as
  // the open's failure.
  platform::createDirectory(platform::korvaneDataFolder());
  db.open(platform::settingsDatabasePath());
}

}  // namespace

void OpenKeyerDatabase(CppSQLite3DB& db) {
  openSettingsDatabase(db);

  if (!db.hasTable("Bookmarks")) {
    db.runStatement("create table Bookmarks(BookmarkId integer primary key, Title char(255), Url char(1000));");
  }

  if (!db.hasTable("LastSettings")) {
    struct DefaultRow {
      const char* insert;
      int value;
    };
    // In the order of creation; the keying mode follows from the three check states.
    static constexpr DefaultRow kDefaultRows[] = {
        {"insert into LastSettings (Name, iValue) values ('intKey', %d);", 1},
        {"insert into LastSettings(Name, iValue) values ('extKey', %d);", 0},
        {"insert into LastSettings (Name, iValue) values ('noKey', %d);", 0},
        {"insert into LastSettings (Name, iValue) values ('keylevel', %d);", 255},
        {"insert into LastSettings (Name, iValue) values ('VideoOutput', %d);", 0},
        {"insert into LastSettings (Name, iValue) values ('VideoFormat', %d);", 0},
        {"insert into LastSettings (Name, iValue) values ('ShowPreview', %d);", 0},
        {"insert into LastSettings (Name, iValue) values ('Zoom', %d);", 0},
    };
    createAtomically(db, [&db] {
      db.runStatement("create table LastSettings(SettingId integer primary key, Name char(50), iValue int);");
      CppSQLite3SqlText statement;
      for (const DefaultRow& row : kDefaultRows) db.runStatement(statement.format(row.insert, row.value));
    });
  }
}

CppSQLite3Table LoadBookmarkTable(CppSQLite3DB& db) { return db.loadTable("select * from Bookmarks;"); }

void ReadLastSettings(CppSQLite3DB& db, const std::function<void(const std::string& name, int value)>& apply) {
  CppSQLite3Table rows = db.loadTable("select * from LastSettings;");
  for (int row = 0; row < rows.rowCount(); ++row) {
    rows.selectRow(row);
    apply(rows.cellOrEmpty(1), platform::readDecimal(rows.cell(2)));
  }
}

int ReadServicePort(CppSQLite3DB& db, int port) {
  if (!db.hasTable("Users")) return port;
  CppSQLite3Table rows = db.loadTable("select * from Users;");
  for (int row = 0; row < rows.rowCount(); ++row) {
    rows.selectRow(row);
    // The last row named "Port" wins.
    if (std::string_view(rows.cellOrEmpty(1)) == "Port") port = platform::readDecimal(rows.cell(2));
  }
  return port;
}

void SaveLastSettings(CppSQLite3DB& db, const LastSettingsValues& values) {
  struct Update {
    const char* statement;
    int value;
  };
  const Update updates[] = {
      {"update LastSettings set iValue = %d where Name = 'intKey';", values.intKey},
      {"update LastSettings set iValue = %d where Name = 'extKey';", values.extKey},
      {"update LastSettings set iValue = %d where Name = 'noKey';", values.noKey},
      {"update LastSettings set iValue = %d where Name = 'keylevel';", values.keyLevel},
      {"update LastSettings set iValue = %d where Name = 'VideoOutput';", values.videoOutput},
      {"update LastSettings set iValue = %d where Name = 'VideoFormat';", values.videoFormat},
      {"update LastSettings set iValue = %d where Name = 'ShowPreview';", values.showPreview},
      {"update LastSettings set iValue = %d where Name = 'Zoom';", values.zoom},
  };
  CppSQLite3SqlText statement;
  for (const Update& update : updates) db.runStatement(statement.format(update.statement, update.value));
}

void OpenEditorDatabase(CppSQLite3DB& db, const std::string& emptyPasswordDigest) {
  openSettingsDatabase(db);
  // The same count of sqlite_master rows named "Users" that the editor has
  // always asked; the table exists when it is above 0.
  if (db.hasTable("Users")) return;
  createAtomically(db, [&] {
    db.runStatement("create table Users(UserId integer primary key, Name char(255), Auth char(128));");
    db.runStatement("insert into Users (Name, Auth) values ('User', 'User');");
    // A digest is hexadecimal digits only; %q keeps any other text a literal all the same.
    CppSQLite3SqlText statement;
    db.runStatement(statement.format("insert into Users (Name, Auth) values ('Password', '%q');",
                                     emptyPasswordDigest.c_str()));
    db.runStatement("insert into Users (Name, Auth) values ('Port', '8081');");
  });
}

void SaveUsers(CppSQLite3DB& db, const std::string& user, const std::string& passwordDigest, const std::string& port) {
  // Each statement on its own: a failure leaves the ones already run in effect.
  CppSQLite3SqlText statement;
  db.runStatement(statement.format("update Users set Auth = '%q' where Name = 'User';", user.c_str()));
  db.runStatement(statement.format("update Users set Auth = '%q' where Name = 'Password';", passwordDigest.c_str()));
  if (db.runStatement(statement.format("update Users set Auth = '%q' where Name = 'Port';", port.c_str())) == 0) {
    db.runStatement(statement.format("insert into Users (Name, Auth) values ('Port', '%q');", port.c_str()));
  }
}

std::int64_t InsertBookmark(CppSQLite3DB& db, const std::string& title, const std::string& url) {
  CppSQLite3SqlText statement;
  statement.format("insert into Bookmarks values (NULL,%Q, %Q);", title.c_str(), url.c_str());
  db.runStatement(statement.text());
  return sqlite3_last_insert_rowid(db.connection());
}

std::optional<std::string> DeleteBookmark(CppSQLite3DB& db, std::int64_t id) {
  CppSQLite3SqlText statement;
  const long long rowId = id;  // SQLite's %lld
  CppSQLite3Table table =
      db.loadTable(statement.format("select Title from Bookmarks where BookmarkId = %lld;", rowId));
  if (table.rowCount() == 0) return std::nullopt;
  table.selectRow(0);
  std::string title = table.cellOrEmpty(0);
  db.runStatement(statement.format("delete from Bookmarks where BookmarkId = %lld;", rowId));
  return title;
}

StoredCredentials ReadCredentials(CppSQLite3DB& db) {
  StoredCredentials stored;
  CppSQLite3Table table = db.loadTable("select * from Users;");
  for (int row = 0; row < table.rowCount(); ++row) {
    table.selectRow(row);
    const std::string name = table.cellOrEmpty(1);
    if (name == "User") stored.user = table.cellOrEmpty(2);
    else if (name == "Password") stored.passwordDigest = table.cellOrEmpty(2);
  }
  return stored;
}

}  // namespace settings
