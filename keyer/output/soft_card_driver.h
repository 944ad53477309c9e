#pragma once

#include "keyer/output/card_registry.h"

// The software card driver as the registry takes it. It reads its
// configuration (soft_card_config.h) each time it is asked, so every
// discovery sees the cards the configuration names at that moment; a
// configuration that cannot be read or parsed gives no cards and a debug line.
CardDriver MakeSoftCardDriver();
