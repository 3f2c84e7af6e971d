// HandleFacts: what an open handle says of its file or folder, where a path checked would not be the
// path used: the system's resolved path of it, and whether its owner is this process's user.
// Windows only.
#pragma once

#include <windows.h>

#include <string_view>

#include "rtl/Text.h"

namespace azip::rtl::win32 {

// FinalPath: the system's resolved path of the open file or folder (GetFinalPathNameByHandle, in
// its "\\?\" form); "" when the system cannot say. Under Wine this is the host's resolved path,
// so a host link opened by its own name shows the path of what it leads to.
String FinalPath(HANDLE handle);

// SamePathText: the two paths are the same text, letter case aside (the system's ordinal rule).
bool SamePathText(std::u16string_view a, std::u16string_view b);

// IsTrustedOwner: an owner is this user's when it is the token's user, or the token's default
// owner for new objects (an elevated administrator's files are owned by the Administrators group).
bool IsTrustedOwner(PSID owner, PSID user, PSID defaultOwner);

// TTokenSid: one SID of this process's token, copied in: its user (TokenUser) or the default owner
// of the objects it makes (TokenOwner). Get() is null when the system cannot say.
class TTokenSid {
 public:
  explicit TTokenSid(TOKEN_INFORMATION_CLASS kind);
  PSID Get() const { return sid_; }

 private:
  // TOKEN_USER and TOKEN_OWNER both start with the SID's pointer, which points behind it.
  alignas(8) BYTE information_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  PSID sid_ = nullptr;
};

// IsOwnedByCurrentUser: the handle's owner (it needs READ_CONTROL) passes IsTrustedOwner for this
// process's token; false when any of it cannot be asked.
bool IsOwnedByCurrentUser(HANDLE handle);

}  // namespace azip::rtl::win32
