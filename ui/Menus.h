// Menus: actions and the popup menu bound to them.
//
// Components are plain members of a form; they refer to one another by pointer and never own what
// they point to. A popup menu makes its native menu only while it is shown.
#pragma once

#include <windows.h>

#include <functional>
#include <vector>

#include "rtl/Text.h"

using namespace azip;

namespace ui {

// TAction: a named command; Execute runs OnExecute when it is set.
class TAction {
 public:
  String Caption;
  std::function<void()> OnExecute;
  void Execute();
};

// TActionList: the actions of a form, in the order added.
class TActionList {
 public:
  void Add(TAction& action) { actions_.push_back(&action); }
  const std::vector<TAction*>& Actions() const { return actions_; }

 private:
  std::vector<TAction*> actions_;
};

// TMenuItem: one menu entry bound to an action: it shows the action's caption and runs it.
class TMenuItem {
 public:
  explicit TMenuItem(TAction& action) : Action(&action) {}
  TAction* Action;
  const String& Caption() const { return Action->Caption; }
  void Click() { Action->Execute(); }
};

// TPopupMenu: a right-click menu of items.
class TPopupMenu {
 public:
  void Add(TMenuItem& item) { items_.push_back(&item); }
  const std::vector<TMenuItem*>& Items() const { return items_; }
  // Popup: shows the menu at screen point (x, y) for `owner`, waits for the choice and runs the chosen
  // item. Exceptions from the item pass to the caller.
  void Popup(HWND owner, int x, int y);

 private:
  std::vector<TMenuItem*> items_;
};

}  // namespace ui
