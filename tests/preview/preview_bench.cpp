// Figures of the preview's frame path and of snapshot encoding.
//
//   preview_bench [frames]
//
// Per frame on the preview thread: scaling the frame into the render target
// and putting it on the window (waiting until the server has it), for 720 x 486
// and 1920 x 1080 at each zoom; the controller's copy into the bitmap; the
// user-interface thread's cost of handing one frame to the preview (the
// mailbox's put) for a picture shared by reference and for one it must copy;
// and the PNG + Base64 encoding of a 1920 x 1080 snapshot. Needs an X display.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "keyer/preview/preview_frame_mailbox.h"
#include "keyer/preview/preview_snapshot.h"
#include "keyer/preview/preview_surface.h"

namespace {

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A page-like frame: transparent above, a lower third with a gradient and
// fine detail (text stands for it), premultiplied.
std::vector<std::uint8_t> PageFrame(unsigned width, unsigned height) {
  std::vector<std::uint8_t> pixels(size_t{width} * height * 4, 0);
  std::srand(7);
  for (unsigned y = height * 2 / 3; y < height * 5 / 6; ++y)
    for (unsigned x = width / 10; x < width * 9 / 10; ++x) {
      std::uint8_t* p = &pixels[(size_t{y} * width + x) * 4];
      const unsigned alpha = 200 + (x * 55) / width;
      const bool ink = ((x / 3 + y / 5) % 7 == 0) && (std::rand() % 3);
      const unsigned r = ink ? 255 : 20 + (x * 100) / width, g = ink ? 255 : 40, b = ink ? 255 : 120 + (y % 64);
      p[0] = static_cast<std::uint8_t>(b * alpha / 255);
      p[1] = static_cast<std::uint8_t>(g * alpha / 255);
      p[2] = static_cast<std::uint8_t>(r * alpha / 255);
      p[3] = static_cast<std::uint8_t>(alpha);
    }
  return pixels;
}

void SyncWithServer(xcb_connection_t* connection) {
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  preview::CPreviewSurface surface;
  if (!surface.Create("Preview bench", 64, 64)) {
    std::fprintf(stderr, "preview_bench: needs an X display\n");
    return 1;
  }
  surface.Show(true);
  SyncWithServer(surface.Connection());

  struct Size {
    unsigned width, height;
  };
  std::printf("Preview frame path, %d frames each (ms per frame; 50 frames a second leave 20 ms)\n", frames);
  std::printf("%-11s %5s %9s %12s %12s %12s\n", "frame", "zoom", "client", "paint cpu", "paint wall",
              "bitmap copy");
  for (const Size size : {Size{720, 486}, Size{1920, 1080}}) {
    const std::vector<std::uint8_t> frame = PageFrame(size.width, size.height);
    std::vector<std::uint8_t> bitmap(frame.size());
    for (double zoom : {0.25, 0.5, 0.75, 1.0}) {
      const int clientWidth = static_cast<int>(std::trunc(size.width * zoom));
      const int clientHeight = static_cast<int>(std::trunc(size.height * zoom));
      surface.ResizeClient(clientWidth, clientHeight);
      if (!surface.CreateTarget(clientWidth, clientHeight)) {
        std::fprintf(stderr, "preview_bench: no render target\n");
        return 1;
      }
      // Warm up, then measure.
      for (int i = 0; i < 5; ++i) {
        surface.DrawFrame(frame.data(), size.width, size.height, size.width * 4, zoom);
        surface.Present();
      }
      SyncWithServer(surface.Connection());
      const double cpu0 = ThreadCpuMs(), wall0 = WallMs();
      for (int i = 0; i < frames; ++i) {
        surface.DrawFrame(frame.data(), size.width, size.height, size.width * 4, zoom);
        surface.Present();
      }
      SyncWithServer(surface.Connection());
      const double cpu = (ThreadCpuMs() - cpu0) / frames, wall = (WallMs() - wall0) / frames;
      const double copy0 = WallMs();
      for (int i = 0; i < frames; ++i) std::memcpy(bitmap.data(), frame.data(), frame.size());
      const double copy = (WallMs() - copy0) / frames;
      std::printf("%4u x %-4u %5.2f %4d x %-4d %12.3f %12.3f %12.3f\n", size.width, size.height, zoom, clientWidth,
                  clientHeight, cpu, wall, copy);
    }
  }
  surface.ReleaseTarget();
  surface.Destroy();

  // The user-interface thread's part of one preview frame: the mailbox's put,
  // timed per call, for the renderer's picture by reference and for pixels
  // that must be copied. Every fifth frame the preview thread is taken to be
  // still drawing from the frame before (it holds a reference).
  {
    constexpr unsigned kWidth = 1920, kHeight = 1080;
    PreviewFrameMailbox mailbox;
    {
      auto guard = mailbox.hold();
      PreviewFrameMailbox::Slot& slot = mailbox.slot();
      slot.width = kWidth;
      slot.height = kHeight;
      slot.hasTarget = true;
      slot.makeBlackFrame();
      slot.ready = true;
    }
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(PageFrame(kWidth, kHeight));
    RenderBuffer shared;
    shared.buffer = pixels->data();
    shared.width = kWidth;
    shared.height = kHeight;
    shared.rowSpan = kWidth * 4;
    shared.keepAlive = pixels;
    RenderBuffer unshared = shared;
    unshared.keepAlive.reset();
    std::printf("\nHanding one %u x %u frame to the preview on the user-interface thread, %d frames (ms per frame)\n",
                kWidth, kHeight, frames);
    std::printf("%-28s %10s %10s %10s\n", "frame", "min", "median", "max");
    for (const auto& [name, picture] : {std::pair<const char*, const RenderBuffer*>{"shared picture (reference)", &shared},
                                        std::pair<const char*, const RenderBuffer*>{"unshared pixels (copy)", &unshared}}) {
      std::vector<double> ms;
      RenderBuffer drawing;  // what the preview thread holds while it draws
      for (int i = 0; i < frames; ++i) {
        if (i % 5 == 0) {
          auto guard = mailbox.hold();
          drawing = mailbox.slot().frame;
        }
        const double t0 = WallMs();
        mailbox.put(*picture);
        ms.push_back(WallMs() - t0);
        if (i % 5 == 2) drawing = RenderBuffer();
      }
      std::sort(ms.begin(), ms.end());
      std::printf("%-28s %10.4f %10.4f %10.4f\n", name, ms.front(), ms[ms.size() / 2], ms.back());
    }
  }

  // Snapshot encoding on the preview thread.
  PreviewSnapshot snapshot;
  snapshot.width = 1920;
  snapshot.height = 1080;
  const std::vector<std::uint8_t> frame = PageFrame(snapshot.width, snapshot.height);
  snapshot.pixels.reset(new std::uint8_t[frame.size()]);
  std::memcpy(snapshot.pixels.get(), frame.data(), frame.size());
  const int runs = std::max(1, frames / 20);
  size_t pngBytes = 0, replyBytes = 0;
  const double png0 = WallMs();
  std::vector<std::uint8_t> png;
  for (int i = 0; i < runs; ++i) png = preview::EncodeSnapshotPng(snapshot);
  const double pngMs = (WallMs() - png0) / runs;
  const double reply0 = WallMs();
  for (int i = 0; i < runs; ++i) replyBytes = preview::BuildPreviewImageReply(png).size();
  const double replyMs = (WallMs() - reply0) / runs;
  pngBytes = png.size();
  std::printf("\nSnapshot 1920 x 1080, %d runs: PNG %.1f ms (%zu bytes), Base64 reply %.2f ms (%zu bytes)\n", runs,
              pngMs, pngBytes, replyMs, replyBytes);
  return 0;
}
