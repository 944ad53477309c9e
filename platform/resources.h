#pragma once

#include <string>

namespace platform {

// Full path of a file under the programs' resources: $KORVANE_RESOURCE_DIR when
// set, else the installed share/korvane folder next to the executable's prefix,
// else the source tree's resources/ (a run from the build tree).
std::string resourcePath(const std::string& name);

}  // namespace platform
