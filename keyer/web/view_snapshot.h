#pragma once

// One picture of a page as the engine handed it over: a cairo image surface
// (its memory is the engine's shared memory, mapped into this process), the
// order in which it was asked for, and the page time it shows.
//
// Shared between the view (user-interface thread) and the picture thread
// (SnapshotWarmer): the view reads `warm` and shows the surface once it is
// set; the picture thread populates the memory, sets `warm`, and frees the
// surface when the last holder lets go, so that the unmapping never happens
// on the user-interface thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

struct ViewSnapshot {
  // Takes over the reference to surface.
  ViewSnapshot(cairo_surface_t* surface, std::uint64_t sequence, std::int64_t pageTimeUs);
  ~ViewSnapshot();
  ViewSnapshot(const ViewSnapshot&) = delete;
  ViewSnapshot& operator=(const ViewSnapshot&) = delete;

  const unsigned char* data() const;
  std::size_t size() const;  // bytes from data() to the end of the last row

  cairo_surface_t* const surface;
  const std::uint64_t sequence;    // 1, 2, ...: the order the pictures were asked for
  const std::int64_t pageTimeUs;   // the page time asked for; -1: none
  std::atomic<bool> warm{false};   // its memory has been read in
  // Written by the picture thread before warm is set, read only after: one
  // flag a row, 1 where the whole row lies in memory that reads as zeros
  // (pages the engine never wrote). Empty when that is not known.
  std::vector<std::uint8_t> clearRows;
  int stride() const;
  int height() const;
};
