/*
 * Opens a connection to the X server, creates the preview window on it, and carries each frame
 * from the caller's pixels to that window. Create must succeed first. CreateTarget then allocates
 * a pixel buffer, DrawFrame scales a frame into it, and Present sends it to the server. The buffer
 * is either a shared memory segment or plain heap memory, and m_nShmId (-1 for heap) tells the
 * later steps which. With shared memory the server reads the buffer after Present has returned, so
 * drawing into it or freeing it first waits for the server's answer.
 */
#include "keyer/preview/preview_surface.h"

#include "keyer/preview/preview_scale.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fstream>
#include <iterator>
#include <vector>

#include <pixman.h>
#include <spng.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb_icccm.h>

#include "platform/debug_output.h"

namespace preview {

namespace {

constexpr int kMaxWindowSize = 32767;  // the protocol's limit for a window side
// WM_CLASS holds two strings, instance and class, each ended by a NUL. The literal's own
// terminator ends the second, which is why Create passes sizeof and not a string length.
constexpr const char kWindowClass[] = "halvorn-preview\0Halvorn";

// Costs one round trip to the server. The atom is created if it does not exist yet; a failed
// request gives XCB_ATOM_NONE.
xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// X refuses a window with a zero side. CreateTarget clamps in the same way as the window calls, so
// equal requests give a target and a window of equal size.
int ClampSize(int size) { return std::clamp(size, 1, kMaxWindowSize); }

// Latin-1 text for the window-name property's classic STRING type; false when
// the caption holds characters beyond it.
bool ToLatin1(std::string_view utf8, std::string* latin1) {
  latin1->clear();
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = utf8[i];
    if (c < 0x80) {
      latin1->push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      // Joins a two-byte sequence and steps over its second byte: C3 A9 gives (3 << 6) | 0x29 =
      // 0xE9, the letter é.
      latin1->push_back(static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

CPreviewSurface::~CPreviewSurface() { Destroy(); }

bool CPreviewSurface::Create(std::string_view caption, int clientWidth, int clientHeight) {
  int screenNumber = 0;
  m_pConnection = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(m_pConnection)) {
    platform::debugOutput("CPreviewSurface: no X display, the preview draws nothing\n");
    // xcb_connect returns an object even when it fails, and that object must be released too. The
    // null pointer then makes the other public methods do nothing.
    xcb_disconnect(m_pConnection);
    m_pConnection = nullptr;
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_pConnection));
  // Steps to the screen that the display name selected; the setup data lists the screens in order.
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  m_pScreen = screens.data;
  const bool drawable = FindVisual();

  const std::uint32_t eventMask = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                  XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                  XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                  XCB_EVENT_MASK_FOCUS_CHANGE;
  // The background is the white the picture is drawn over.
  const std::uint32_t values[] = {m_pScreen->white_pixel, 0, eventMask, m_colormap};
  m_window = xcb_generate_id(m_pConnection);
  // The values must stand in the order of their mask bits. The border pixel is set because a
  // window whose depth differs from its parent's cannot inherit the parent's border. Without a
  // colormap of our own the mask leaves that bit out and the last value is not read.
  xcb_create_window(m_pConnection, drawable ? 24 : XCB_COPY_FROM_PARENT, m_window, m_pScreen->root, 0, 0,
                    ClampSize(clientWidth), ClampSize(clientHeight), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    drawable ? m_visual : XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK |
                        (m_colormap ? XCB_CW_COLORMAP : 0),
                    values);
  // FindVisual leaves the format untouched when it fails, so a format from an earlier Create is
  // cleared here. Zero makes CreateTarget refuse, while the window itself still works and delivers
  // events.
  if (!drawable) m_nPixmanFormat = 0;

  // These come before the calls below because the close-box protocol and SetCaption use the atoms.
  m_atomProtocols = InternAtom(m_pConnection, "WM_PROTOCOLS");
  m_atomDeleteWindow = InternAtom(m_pConnection, "WM_DELETE_WINDOW");
  m_atomNetWmName = InternAtom(m_pConnection, "_NET_WM_NAME");
  m_atomUtf8String = InternAtom(m_pConnection, "UTF8_STRING");
  // The close box sends a message instead of destroying the window: it only hides.
  xcb_icccm_set_wm_protocols(m_pConnection, m_window, m_atomProtocols, 1, &m_atomDeleteWindow);
  xcb_icccm_set_wm_class(m_pConnection, m_window, sizeof(kWindowClass), kWindowClass);
  xcb_icccm_wm_hints_t hints{};
  xcb_icccm_wm_hints_set_input(&hints, 1);
  xcb_icccm_wm_hints_set_normal(&hints);
  xcb_icccm_set_wm_hints(m_pConnection, m_window, &hints);
  SetSizeHints(ClampSize(clientWidth), ClampSize(clientHeight));
  SetCaption(caption);

  m_gc = xcb_generate_id(m_pConnection);
  xcb_create_gc(m_pConnection, m_gc, m_window, 0, nullptr);

  xcb_shm_query_version_reply_t* shm =
      xcb_shm_query_version_reply(m_pConnection, xcb_shm_query_version(m_pConnection), nullptr);
  // This only lets CreateTarget try shared memory; whether the server can really attach a segment
  // shows there.
  m_bHasShm = shm != nullptr;
  std::free(shm);
  xcb_flush(m_pConnection);
  return true;
}

bool CPreviewSurface::FindVisual() {
  // A 24-bit true-colour visual whose pixels are 32 bits: the frame's own layout.
  bool pixels32 = false;
  // Depth 24 says how many bits carry colour, not how pixels are stored: a server may pack them in
  // 24 bits or pad them to 32. Rows are sent as 4 bytes a pixel, so the padded form is required.
  for (auto formats = xcb_setup_pixmap_formats_iterator(xcb_get_setup(m_pConnection)); formats.rem;
       xcb_format_next(&formats))
    if (formats.data->depth == 24 && formats.data->bits_per_pixel == 32) pixels32 = true;
  if (!pixels32) {
    platform::debugOutput("CPreviewSurface: the display has no 32-bit pixels, the preview draws nothing\n");
    return false;
  }
  xcb_visualid_t found = 0;
  for (auto depths = xcb_screen_allowed_depths_iterator(m_pScreen); depths.rem && !found; xcb_depth_next(&depths)) {
    if (depths.data->depth != 24) continue;
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
      const xcb_visualtype_t* visual = visuals.data;
      if (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visual->red_mask == 0xFF0000 &&
          visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF) {
        // The first match is kept unless the root window's own visual matches as well, which
        // spares the extra colormap below.
        if (!found || visual->visual_id == m_pScreen->root_visual) found = visual->visual_id;
      }
    }
  }
  if (!found) {
    platform::debugOutput("CPreviewSurface: no true-colour visual, the preview draws nothing\n");
    return false;
  }
  m_visual = found;
  // A window can inherit the root's colormap only if it has the same visual; otherwise it needs
  // one made for its visual.
  if (m_visual != m_pScreen->root_visual || m_pScreen->root_depth != 24) {
    m_colormap = xcb_generate_id(m_pConnection);
    xcb_create_colormap(m_pConnection, XCB_COLORMAP_ALLOC_NONE, m_colormap, m_pScreen->root, m_visual);
  }
  // Pixels are sent in the server's byte order. Choosing the mirrored pixman format for a
  // big-endian server lets the scaling write the bytes in that order, with no separate swap.
  const bool lsbFirst = xcb_get_setup(m_pConnection)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  m_nPixmanFormat = lsbFirst ? PIXMAN_x8r8g8b8 : PIXMAN_b8g8r8x8;
  return true;
}

// The target goes first, since releasing it may wait for a reply and detach the segment over the
// connection. A second call returns at once, so the destructor may follow an explicit Destroy.
void CPreviewSurface::Destroy() {
  if (!m_pConnection) return;
  ReleaseTarget();
  std::free(m_pQueuedEvent);
  m_pQueuedEvent = nullptr;
  xcb_free_gc(m_pConnection, m_gc);
  xcb_destroy_window(m_pConnection, m_window);
  if (m_colormap) xcb_free_colormap(m_pConnection, m_colormap);
  xcb_flush(m_pConnection);
  xcb_disconnect(m_pConnection);
  m_pConnection = nullptr;
  m_window = 0;
  m_colormap = 0;
  m_bMapped = false;
}

int CPreviewSurface::FileDescriptor() const { return m_pConnection ? xcb_get_file_descriptor(m_pConnection) : -1; }

bool CPreviewSurface::PeekQueued() {
  if (!m_pConnection) return false;
  // Looks only at events xcb has already read, without touching the socket. Taking one removes it
  // from xcb's queue, so it is held here until NextEvent; repeated peeks keep the same event.
  if (!m_pQueuedEvent) m_pQueuedEvent = xcb_poll_for_queued_event(m_pConnection);
  return m_pQueuedEvent != nullptr;
}

xcb_generic_event_t* CPreviewSurface::NextEvent() {
  if (!m_pConnection) return nullptr;
  if (xcb_generic_event_t* event = m_pQueuedEvent) {
    m_pQueuedEvent = nullptr;
    return event;
  }
  // Null means either that no event is waiting or that the connection has failed; Flush tells the
  // two apart.
  return xcb_poll_for_event(m_pConnection);
}

bool CPreviewSurface::Flush() { return m_pConnection && xcb_flush(m_pConnection) > 0; }

bool CPreviewSurface::IsDeleteWindow(const xcb_client_message_event_t* message) const {
  // WM_PROTOCOLS messages serve several protocols, and the first data word names the one meant, so
  // the type alone is not enough.
  return message->type == m_atomProtocols && message->format == 32 && message->data.data32[0] == m_atomDeleteWindow;
}

void CPreviewSurface::SetCaption(std::string_view utf8) {
  if (!m_pConnection) return;
  xcb_change_property(m_pConnection, XCB_PROP_MODE_REPLACE, m_window, m_atomNetWmName, m_atomUtf8String, 8,
                      utf8.size(), utf8.data());
  std::string latin1;
  // The classic name is set as well, for window managers that do not read _NET_WM_NAME. STRING can
  // hold only Latin-1, so other captions go out typed as UTF8_STRING.
  if (ToLatin1(utf8, &latin1))
    xcb_change_property(m_pConnection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        latin1.size(), latin1.data());
  else
    xcb_change_property(m_pConnection, XCB_PROP_MODE_REPLACE, m_window, XCB_ATOM_WM_NAME, m_atomUtf8String, 8,
                        utf8.size(), utf8.data());
  xcb_flush(m_pConnection);
}

bool CPreviewSurface::SetIcon(const std::string& pngPath) {
  if (!m_pConnection) return false;
  std::ifstream file(pngPath, std::ios::binary);
  const std::vector<char> png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (png.empty()) return false;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  std::vector<std::uint8_t> rgba;
  // The side limit is checked before the pixels are allocated, which bounds them to 1024 x 1024 x
  // 4 bytes = 4 MiB.
  bool ok = ctx && spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.width <= 1024 && ihdr.height <= 1024 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  if (ok) {
    rgba.resize(size);
    ok = spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  }
  spng_ctx_free(ctx);
  if (!ok) return false;
  // Width, height, then one ARGB value a pixel (straight alpha).
  std::vector<std::uint32_t> icon{ihdr.width, ihdr.height};
  icon.reserve(2 + size / 4);
  // Reorders the bytes R, G, B, A into one number: opaque red, FF 00 00 FF, becomes 0xFFFF0000.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4)
    icon.push_back(std::uint32_t{rgba[i + 3]} << 24 | std::uint32_t{rgba[i]} << 16 | std::uint32_t{rgba[i + 1]} << 8 |
                   rgba[i + 2]);
  xcb_change_property(m_pConnection, XCB_PROP_MODE_REPLACE, m_window, InternAtom(m_pConnection, "_NET_WM_ICON"),
                      XCB_ATOM_CARDINAL, 32, icon.size(), icon.data());
  xcb_flush(m_pConnection);
  return true;
}

void CPreviewSurface::Show(bool show) {
  if (!m_pConnection) return;
  if (show) {
    xcb_map_window(m_pConnection, m_window);
  } else {
    xcb_unmap_window(m_pConnection, m_window);
    // Withdrawing a top-level window also tells the window manager (it may
    // have the window iconified, and then sees no unmapping of its own).
    xcb_unmap_notify_event_t unmap{};
    unmap.response_type = XCB_UNMAP_NOTIFY;
    unmap.event = m_pScreen->root;
    unmap.window = m_window;
    xcb_send_event(m_pConnection, 0, m_pScreen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&unmap));
  }
  xcb_flush(m_pConnection);
}

// Equal minimum and maximum sizes are what stop the user from resizing. Callers pass sizes already
// clamped.
void CPreviewSurface::SetSizeHints(int width, int height) {
  xcb_size_hints_t hints{};
  xcb_icccm_size_hints_set_position(&hints, 1, 0, 0);
  xcb_icccm_size_hints_set_size(&hints, 1, width, height);
  xcb_icccm_size_hints_set_min_size(&hints, width, height);
  xcb_icccm_size_hints_set_max_size(&hints, width, height);
  xcb_icccm_set_wm_normal_hints(m_pConnection, m_window, &hints);
}

void CPreviewSurface::ResizeClient(int width, int height) {
  if (!m_pConnection) return;
  width = ClampSize(width);
  height = ClampSize(height);
  // The hints go first: a window manager that handles the resize could otherwise hold the window
  // to the old fixed size. The render target keeps its size until CreateTarget is called.
  SetSizeHints(width, height);
  const std::uint32_t size[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  xcb_configure_window(m_pConnection, m_window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
  xcb_flush(m_pConnection);
}

void CPreviewSurface::ClearWindow() {
  if (!m_pConnection) return;
  // Zero width and height mean up to the window's edges. The request stays buffered until
  // something flushes the connection.
  xcb_clear_area(m_pConnection, 0, m_window, 0, 0, 0, 0);
}

bool CPreviewSurface::CreateTarget(int width, int height) {
  // The old target is dropped before any check, so after a false return there is no target and
  // DrawFrame and Present do nothing.
  ReleaseTarget();
  if (!m_pConnection || !m_nPixmanFormat) return false;
  width = ClampSize(width);
  height = ClampSize(height);
  const size_t stride = static_cast<size_t>(width) * 4;
  const size_t bytes = stride * static_cast<size_t>(height);

  if (m_bHasShm) {
    m_nShmId = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* address = m_nShmId >= 0 ? shmat(m_nShmId, nullptr, 0) : reinterpret_cast<void*>(-1);
    if (address != reinterpret_cast<void*>(-1)) {
      m_shmSeg = xcb_generate_id(m_pConnection);
      // The checked request waits for the server's answer. The server has therefore attached the
      // segment, or refused it, before the segment is marked for removal below.
      xcb_generic_error_t* error =
          xcb_request_check(m_pConnection, xcb_shm_attach_checked(m_pConnection, m_shmSeg, m_nShmId, 0));
      if (!error) {
        m_pTargetPixels = static_cast<std::uint8_t*>(address);
      } else {
        std::free(error);
        shmdt(address);
        m_bHasShm = false;  // a server that refuses once refuses always (another host)
      }
    }
    if (m_nShmId >= 0) shmctl(m_nShmId, IPC_RMID, nullptr);  // gone once both sides let go
    // ReleaseTarget picks between shmdt and free by this id, so it must be -1 before heap memory
    // takes over.
    if (!m_pTargetPixels) m_nShmId = -1;
  }
  if (!m_pTargetPixels) {
    m_pTargetPixels = static_cast<std::uint8_t*>(std::malloc(bytes));
    if (!m_pTargetPixels) return false;
  }
  m_pTarget = pixman_image_create_bits(static_cast<pixman_format_code_t>(m_nPixmanFormat), width, height,
                                       reinterpret_cast<std::uint32_t*>(m_pTargetPixels), static_cast<int>(stride));
  if (!m_pTarget) {
    ReleaseTarget();
    return false;
  }
  m_nTargetWidth = width;
  m_nTargetHeight = height;
  return true;
}

void CPreviewSurface::ReleaseTarget() {
  // The server may still be reading the segment. The image is then released before its memory,
  // because pixman uses these pixels without owning them.
  WaitForPresent();
  if (m_pTarget) pixman_image_unref(m_pTarget);
  m_pTarget = nullptr;
  if (m_pTargetPixels) {
    if (m_nShmId >= 0) {
      xcb_shm_detach(m_pConnection, m_shmSeg);
      xcb_flush(m_pConnection);
      shmdt(m_pTargetPixels);
    } else {
      std::free(m_pTargetPixels);
    }
  }
  m_pTargetPixels = nullptr;
  m_nShmId = -1;
  m_nTargetWidth = m_nTargetHeight = 0;
}

void CPreviewSurface::WaitForPresent() {
  if (!m_bPresentPending) return;
  m_bPresentPending = false;
  // The server handles requests in order, so this reply proves that the image request sent before
  // it is done; its content is not needed. Events that arrive during the wait land in xcb's queue,
  // where PeekQueued finds them.
  std::free(xcb_get_input_focus_reply(m_pConnection, m_presentDone, nullptr));
}

void CPreviewSurface::DrawFrame(const std::uint8_t* pixels, int width, int height, int stride, double zoom,
                               const std::uint8_t* clearRows) {
  if (!m_pTarget) return;
  WaitForPresent();  // the server may still be reading the shared target
  const CoveredSize size =
      ScaleFrame(m_pTarget, m_nTargetWidth, m_nTargetHeight, pixels, width, height, stride, zoom, clearRows);
  const int covered[2] = {size.width, size.height};
  const pixman_color_t white = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  pixman_rectangle16_t uncovered[2];
  int count = 0;
  // Up to two strips that do not overlap: a 960 x 540 picture in a 1000 x 600 target leaves 40 x
  // 600 at the right and 960 x 60 below. If nothing was covered, the first strip is the whole
  // target and the second is skipped.
  if (covered[0] < m_nTargetWidth)
    uncovered[count++] = {static_cast<std::int16_t>(covered[0]), 0,
                          static_cast<std::uint16_t>(m_nTargetWidth - covered[0]), static_cast<std::uint16_t>(m_nTargetHeight)};
  if (covered[1] < m_nTargetHeight && covered[0] > 0)
    uncovered[count++] = {0, static_cast<std::int16_t>(covered[1]), static_cast<std::uint16_t>(covered[0]),
                          static_cast<std::uint16_t>(m_nTargetHeight - covered[1])};
  if (count) pixman_image_fill_rectangles(PIXMAN_OP_SRC, m_pTarget, &white, count, uncovered);
}

void CPreviewSurface::Present() {
  if (!m_pTarget) return;
  const size_t stride = static_cast<size_t>(m_nTargetWidth) * 4;
  if (m_nShmId >= 0) {
    xcb_shm_put_image(m_pConnection, m_window, m_gc, m_nTargetWidth, m_nTargetHeight, 0, 0, m_nTargetWidth,
                      m_nTargetHeight, 0, 0, 24, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, m_shmSeg, 0);
    // A cheap request that has a reply, sent as a marker behind the image; WaitForPresent collects
    // the answer.
    m_presentDone = xcb_get_input_focus(m_pConnection);
    m_bPresentPending = true;
  } else {
    // In bands that each fit one request.
    const size_t maxBytes = static_cast<size_t>(xcb_get_maximum_request_length(m_pConnection)) * 4 - 64;
    // The request limit counts 4-byte units, and 64 bytes are kept back for the header. With a
    // limit of 65535 units and 1920 pixels a row, 262076 / 7680 gives 34 rows a band. At least one
    // row keeps the loop advancing.
    const int bandRows = static_cast<int>(std::max<size_t>(1, maxBytes / stride));
    for (int row = 0; row < m_nTargetHeight; row += bandRows) {
      const int rows = std::min(bandRows, m_nTargetHeight - row);
      // xcb has copied or written the data when this returns, so the heap target may be redrawn at
      // once and no wait is recorded.
      xcb_put_image(m_pConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_window, m_gc, m_nTargetWidth, rows, 0, row, 0, 24,
                    static_cast<std::uint32_t>(stride * rows), m_pTargetPixels + stride * row);
    }
  }
  xcb_flush(m_pConnection);
}

}  // namespace preview
