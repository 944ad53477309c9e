#pragma once

// What halvorn-remote authenticates with and where it connects: the password
// from a file, the digests the keyer compares, the port of the local settings.

#include <string>

namespace remote_client {

// The first line of the file (without its line end); "-" reads standard input.
// False, with why, when it cannot be read.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& why);

// The authClient request: the MD5 digests of the user's and the password's bytes.
std::string AuthenticationRequest(const std::string& user, const std::string& password);

// The port the local keyer listens on: the Port row of settings.db's Users
// table, 8081 without the file or the table. False, with why, when the file
// cannot be read; the port is then left alone.
bool ReadLocalServicePort(int& port, std::string& why);

}  // namespace remote_client
