#include "ui/Menus.h"

#include "rtl/win32/Wide.h"

using namespace azip;

namespace ui {

void TAction::Execute() {
  if (OnExecute) OnExecute();
}

namespace {

// MenuHandle: a native popup menu, destroyed on every way out.
class MenuHandle {
 public:
  MenuHandle() : menu_(CreatePopupMenu()) {}
  ~MenuHandle() {
    if (menu_) DestroyMenu(menu_);
  }
  MenuHandle(const MenuHandle&) = delete;
  MenuHandle& operator=(const MenuHandle&) = delete;
  HMENU Get() const { return menu_; }

 private:
  HMENU menu_;
};

}  // namespace

void TPopupMenu::Popup(HWND owner, int x, int y) {
  if (items_.empty()) return;
  MenuHandle menu;
  if (!menu.Get()) return;
  // Command ids are item positions plus one: 0 is "nothing chosen".
  for (size_t i = 0; i < items_.size(); ++i) {
    AppendMenuW(menu.Get(), MF_STRING, i + 1, rtl::win32::Wide(items_[i]->Caption()));
  }
  const UINT_PTR chosen = TrackPopupMenu(menu.Get(), TPM_RIGHTBUTTON | TPM_RETURNCMD, x, y, 0, owner, nullptr);
  if (chosen >= 1 && chosen <= items_.size()) items_[chosen - 1]->Click();
}

}  // namespace ui
