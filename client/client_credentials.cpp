/*
 * Gathers what a session needs before it can connect: the password, the JSON request that carries
 * both digests, and the port from the local settings database. The two readers report failure
 * alike, by returning false with a message in why, and leave the printing to the caller.
 */
#include "client/client_credentials.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "db/settings_records.h"
#include "keyer/remote/c_md5.h"
#include "platform/data_folder.h"

namespace remote_client {

namespace {

// A lock held by the editor is waited for this long, not the keyer's minute.
constexpr int kSettingsBusyTimeoutMs = 3000;

std::string Digest(const std::string& text) {
  cMD5 md5;
  md5.Update(text.data(), text.size());
  return md5.HexDigest();
}

}  // namespace

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& why) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      why = "cannot read the password file " + path + ": " + std::strerror(errno);
      return false;
    }
    in = &file;
  }
  // An empty file leaves the password empty and still counts as success: getline then sets the
  // end-of-file and fail bits, but not the bad bit.
  password.clear();
  std::getline(*in, password);
  if (in->bad()) {
    why = "cannot read the password file " + path;
    return false;
  }
  // The file is opened in binary mode, so a CRLF line end leaves its carriage return here; it
  // would otherwise be hashed as part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

std::string AuthenticationRequest(const std::string& user, const std::string& password) {
  return "{\"type\":\"request\",\"id\":\"authClient\",\"data\":{\"username\":\"" + Digest(user) +
         "\",\"password\":\"" + Digest(password) + "\"}}";
}

bool ReadLocalServicePort(int& port, std::string& why) {
  // The default goes in first, so port already holds it on the early return for a missing file.
  port = settings::kDefaultServicePort;
  const std::string path = platform::settingsDatabasePath();
  std::error_code error;
  // Opening would create the file; a missing one means the keyer's default.
  if (!std::filesystem::exists(path, error)) return true;
  try {
    CppSQLite3DB db;
    db.setBusyTimeout(kSettingsBusyTimeoutMs);
    db.open(path);
    port = settings::ReadServicePort(db, port);
  } catch (const CppSQLite3Exception& e) {
    why = "cannot read the port from " + path + ": " + e.errorMessage();
    return false;
  }
  return true;
}

}  // namespace remote_client
