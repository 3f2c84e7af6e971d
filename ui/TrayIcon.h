// TrayIcon: the tray icon's stand-in: it keeps a tray icon's hint, visibility and menu, and shows
// nothing, since the launcher never shows its tray icon.
#pragma once

#include "rtl/Text.h"

using namespace azip;

namespace ui {

class TPopupMenu;

// TTrayIcon: keeps a tray icon's hint, visibility and menu; the launcher never shows one, so nothing
// reaches the notification area.
class TTrayIcon {
 public:
  String Hint;
  bool Visible = false;
  TPopupMenu* PopupMenu = nullptr;
};

}  // namespace ui
