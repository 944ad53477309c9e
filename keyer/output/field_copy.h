#pragma once

#include <cstdint>
#include <vector>

#include "keyer/output/decklink_api.h"
#include "keyer/media/render_buffer.h"

// Which lines the next field of an interlaced frame takes: 0 for the even
// (upper) lines, 1 for the odd (lower) ones. The first field of each frame
// (parity 0) is the upper one for upper-field-first modes and the lower one
// otherwise; the second field is the other.
constexpr int FieldStartLine(BMDFieldDominance dominance, int fieldParity) {
  return ((dominance == bmdUpperFieldFirst && fieldParity == 0) ||
          (dominance != bmdUpperFieldFirst && fieldParity == 1))
             ? 0
             : 1;
}

// Rows of one card frame known to hold zeros only (one flag a row), kept by
// the frame's one writer across its uses, so that a clear row of the render
// (RenderBuffer::clearRows) over a row already clear is not written again.
// Empty: nothing known (a frame fresh from the card).
using FrameZeroRows = std::vector<std::uint8_t>;

// Copies lines startLine, startLine + 2, ... of the render into the same
// lines of a frame of width × height pixels whose rows are width × 4 bytes.
// A render of another size gives only the part the two share. The render's
// clear rows are written as zeros (not read), or not at all where zeroRows
// says the frame's row holds zeros already; zeroRows is kept up to date.
void CopyFieldLines(const RenderBuffer& render, std::uint8_t* frame, int width, int height, int startLine,
                    FrameZeroRows* zeroRows = nullptr);

// Copies the whole render into the frame, as the render's own copyTo does
// without conversion or flip: one copy when the rows are packed, one per row
// otherwise. A render of another size gives only the shared part.
// With clear rows or a record of the frame's zero rows, row by row as above.
void CopyWholeFrame(const RenderBuffer& render, std::uint8_t* frame, int width, int height,
                    FrameZeroRows* zeroRows = nullptr);
