/*
 * Keeps one cairo surface reference until destruction, and asks cairo for the memory and layout at
 * each call.
 */
#include "keyer/web/view_snapshot.h"

#include <cairo.h>

ViewSnapshot::ViewSnapshot(cairo_surface_t* picture, std::uint64_t number, std::int64_t timeUs)
    : surface(picture), sequence(number), pageTimeUs(timeUs) {}

ViewSnapshot::~ViewSnapshot() {
  if (surface) cairo_surface_destroy(surface);
}

const unsigned char* ViewSnapshot::data() const { return cairo_image_surface_get_data(surface); }

int ViewSnapshot::stride() const { return cairo_image_surface_get_stride(surface); }

int ViewSnapshot::height() const { return cairo_image_surface_get_height(surface); }

std::size_t ViewSnapshot::size() const {
  // Widened before multiplying, so the product is not limited to int; stride 7680 and 1080 rows
  // give 8294400 bytes.
  return static_cast<std::size_t>(stride()) * static_cast<std::size_t>(height());
}
