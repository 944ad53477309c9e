#pragma once

// The card drivers the keyer brings with it, and the order the card list
// shows their cards in: the software card (left out when KORVANE_SOFTCARD=0,
// a machine with real cards only), then the stream output (which offers cards
// only when KORVANE_STREAM_CONFIG names its configuration).

// Registers the keyer's drivers with the card registry (card_registry.h), once
// per process: later calls do nothing. The controller calls it before its
// first card discovery; a tool that lists cards calls it itself.
void RegisterKeyerCardDrivers();
