#pragma once

#include <string>

#include "keyer/web/web_core.h"

// The engine configuration the keyer starts with, for its data folder (the
// folder settings.db lives in): plug-ins and JavaScript on, cookies and cache
// kept in the data folder, no cache limit of its own, helpers started by the
// engine, and the keyer's user agent.
WebCoreConfig KeyerWebCoreConfig(const std::string& dataFolder);
