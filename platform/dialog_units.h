#pragma once

namespace platform {

// Dialog templates are laid out in dialog units of an 8-point dialog font:
// a horizontal unit is a quarter of the font's average character width (6 px),
// a vertical unit an eighth of its height (13 px), at 96 dots per inch.
constexpr int dluToPixelsX(int dlu) { return (dlu * 6 + 2) / 4; }
constexpr int dluToPixelsY(int dlu) { return (dlu * 13 + 4) / 8; }

}  // namespace platform
