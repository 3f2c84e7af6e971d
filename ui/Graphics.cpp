/*
 * Resolves colours and turns 96-dpi sizes and fonts into GDI values. Font heights pass through
 * Scale, which uses the DPI that ScreenDpi keeps from its first call, so a later DPI change goes
 * unnoticed.
 */
#include "ui/Graphics.h"

#include <atomic>
#include <utility>

#include "rtl/win32/Wide.h"

using namespace azip;

namespace ui {

COLORREF ColorToRGB(TColor color) {
  // Clearing the flag leaves the index: clBtnFace gives GetSysColor(COLOR_BTNFACE).
  if (color & kSystemColor) return GetSysColor(static_cast<int>(color & ~kSystemColor));
  return color;
}

int ScreenDpi() {
  // Asked once; a race only asks twice and keeps the same answer (no guarded static needed).
  static std::atomic<int> known{0};
  int dpi = known.load(std::memory_order_relaxed);
  if (dpi != 0) return dpi;
  HDC screen = GetDC(nullptr);
  dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen) ReleaseDC(nullptr, screen);
  if (dpi <= 0) dpi = 96;
  known.store(dpi, std::memory_order_relaxed);
  return dpi;
}

// MulDiv rounds to nearest and keeps the sign: at 120 dpi, -11 becomes -14.
int Scale(int designedPixels) { return MulDiv(designedPixels, ScreenDpi(), 96); }

TFontHandle::TFontHandle(const TFont& font)
    : font_(CreateFontW(Scale(font.Height), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                        rtl::win32::Wide(font.Name))) {}

TFontHandle::~TFontHandle() {
  if (font_) DeleteObject(font_);
}

// The swap hands the old font to `other`, whose destructor deletes it; self-assignment changes
// nothing.
TFontHandle& TFontHandle::operator=(TFontHandle&& other) noexcept {
  std::swap(font_, other.font_);
  return *this;
}

}  // namespace ui
