#pragma once

// The records both programs keep in settings.db: the keyer's Bookmarks and
// LastSettings, and the editor's Users (read by the keyer for its port).
// Every function throws CppSQLite3Exception at the first failure.

#include <functional>
#include <optional>
#include <string>

#include "db/cppsqlite3.h"

namespace settings {

constexpr int kDefaultServicePort = 8081;

// The keyer's start-up: builds the path, creates the folder, opens the
// database and creates Bookmarks and LastSettings (with its eight default rows)
// when missing. An existing table is left as it is, also with rows missing.
void OpenKeyerDatabase(CppSQLite3DB& db);

// Every bookmark row, for the list: "select * from Bookmarks;".
CppSQLite3Table LoadBookmarkTable(CppSQLite3DB& db);

// The last-used settings: each LastSettings row in the order returned; name
// is column 1 (NULL reads as ""), value column 2 read as a decimal (NULL reads
// as 0).
void ReadLastSettings(CppSQLite3DB& db, const std::function<void(const std::string& name, int value)>& apply);

// The service port: with a Users table, the Auth (decimal; NULL or non-numeric
// reads as 0) of the last row named exactly "Port"; otherwise `port` unchanged.
int ReadServicePort(CppSQLite3DB& db, int port);

struct LastSettingsValues {
  int intKey, extKey, noKey, keyLevel, videoOutput, videoFormat, showPreview, zoom;
};

// The eight exit updates in order. A missing row is not re-inserted.
void SaveLastSettings(CppSQLite3DB& db, const LastSettingsValues& values);

// Editor start-up: path, folder, open, and Users with its three rows when missing.
void OpenEditorDatabase(CppSQLite3DB& db, const std::string& emptyPasswordDigest);

// Editor save, four statements each on its own: User, Password, Port, and a
// Port row inserted when the update found none. Typed texts go in as quoted
// literals, so no text can change a statement.
void SaveUsers(CppSQLite3DB& db, const std::string& user, const std::string& passwordDigest, const std::string& port);

// A new bookmark row (title and URL in the database's encoding, as quoted
// literals); returns its BookmarkId.
std::int64_t InsertBookmark(CppSQLite3DB& db, const std::string& title, const std::string& url);

// Deletes the bookmark of that id. Returns its title (NULL reads as ""), or
// nullopt when no row has that id (nothing is deleted then).
std::optional<std::string> DeleteBookmark(CppSQLite3DB& db, std::int64_t id);

// The stored remote credentials: the Auth of the rows named "User" (the user
// name as the editor stored it) and "Password" (its digest), the last row of
// each name winning; nullopt for a row that is missing. Read on every call.
struct StoredCredentials {
  std::optional<std::string> user;
  std::optional<std::string> passwordDigest;
};
StoredCredentials ReadCredentials(CppSQLite3DB& db);

}  // namespace settings
