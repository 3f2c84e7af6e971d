// Graphics: colours, fonts and the scaling of 96-dpi designed geometry to the system's DPI.
#pragma once

#include <windows.h>

#include <cstdint>

#include "rtl/Text.h"

using namespace azip;

namespace ui {

// TColor: an RGB value (COLORREF), or a system colour index with kSystemColor set.
using TColor = uint32_t;
inline constexpr TColor kSystemColor = 0xFF000000;
inline constexpr TColor clBtnFace = kSystemColor | COLOR_BTNFACE;
inline constexpr TColor clWindowText = kSystemColor | COLOR_WINDOWTEXT;
inline constexpr TColor clRed = RGB(255, 0, 0);

// ColorToRGB: the COLORREF a colour stands for now.
COLORREF ColorToRGB(TColor color);

// ScreenDpi: the system's DPI (96 at 100 %). Scale: designed 96-dpi pixels at that DPI.
int ScreenDpi();
int Scale(int designedPixels);

// TFont: a font description; Height is in designed pixels, negative for the character height.
struct TFont {
  String Name = u"Tahoma";
  int Height = -11;
  TColor Color = clWindowText;
};

// TFontHandle: the GDI font made from a TFont at the system's DPI; owns it.
class TFontHandle {
 public:
  TFontHandle() = default;
  explicit TFontHandle(const TFont& font);
  ~TFontHandle();
  TFontHandle(TFontHandle&& other) noexcept : font_(other.font_) { other.font_ = nullptr; }
  TFontHandle& operator=(TFontHandle&& other) noexcept;
  HFONT Get() const { return font_; }

 private:
  HFONT font_ = nullptr;
};

}  // namespace ui
