/*
 * Runs a thread that wakes once per interval, asks one callback whether output is enabled, fetches
 * the picture from the other and writes it as a PNG. The destructor sets the stop flag, wakes the
 * thread and joins it, so both callbacks must stay usable until it returns.
 */
#include "keyer/output/soft_card_monitor.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include <spng.h>

#include "platform/debug_output.h"

namespace {
constexpr auto kInterval = std::chrono::seconds(1);
}

// The thread is the last member, so the lock, the condition variable and the stop flag exist
// before run() uses them.
SoftCardMonitor::SoftCardMonitor(std::string file, std::function<bool()> enabled,
                                 std::function<SoftCardPicture()> picture)
    : m_file(std::move(file)), m_enabled(std::move(enabled)), m_picture(std::move(picture)), m_thread([this] { run(); }) {}

SoftCardMonitor::~SoftCardMonitor() {
  {
    // Setting the flag under the lock keeps the wake-up from falling between the thread's check
    // and its sleep.
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void SoftCardMonitor::run() {
  bool reported = false;
  std::unique_lock<std::mutex> guard(m_lock);
  // A timeout gives false and enters the body; a stop gives true and ends the loop. The first
  // picture comes one interval after construction.
  while (!m_wake.wait_for(guard, kInterval, [this] { return m_stop; })) {
    // The callbacks and the file write run unlocked, so the destructor can set the flag meanwhile;
    // its join still waits for the write to finish.
    guard.unlock();
    if (m_enabled()) {
      SoftCardPicture picture = m_picture();
      if (!WritePng(picture, m_file) && !reported) {
        // Reported once per monitor, not every second while the file stays unwritable.
        platform::debugPrintf("Software card: cannot write the monitor picture to %s\n", m_file.c_str());
        reported = true;
      }
    }
    guard.lock();
  }
}

bool SoftCardMonitor::WritePng(const SoftCardPicture& picture, const std::string& file) {
  if (picture.width <= 0 || picture.height <= 0) return false;
  const std::size_t count = static_cast<std::size_t>(picture.width) * picture.height;
  if (picture.pixels.size() < count * 4) return false;
  std::vector<unsigned char> rgb(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    // Swaps BGRA to RGB and drops the alpha.
    rgb[i * 3 + 0] = picture.pixels[i * 4 + 2];
    rgb[i * 3 + 1] = picture.pixels[i * 4 + 1];
    rgb[i * 3 + 2] = picture.pixels[i * 4 + 0];
  }
  const std::string aside = file + ".part";
  FILE* out = std::fopen(aside.c_str(), "wb");
  if (!out) return false;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_png_file(ctx, out);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(picture.width);
  ihdr.height = static_cast<uint32_t>(picture.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx, &ihdr);
  const int result = spng_encode_image(ctx, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  // fclose comes first so that it runs even after an encoding error; its own failure counts too,
  // as buffered data may be written only then.
  const bool written = std::fclose(out) == 0 && result == 0;
  if (!written || std::rename(aside.c_str(), file.c_str()) != 0) {
    std::remove(aside.c_str());
    return false;
  }
  return true;
}
