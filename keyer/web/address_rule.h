#pragma once

#include <string>

// The address loaded for the text of the URL field: the text itself when it
// begins with the four letters "http" (compared exactly, case and all),
// otherwise the text with "http://" in front. Nothing else is looked at, so
// "HTTP://host" and " http://host" get a second scheme and an empty field
// loads "http://" alone.
std::string AddressForUrlField(const std::string& urlField);
