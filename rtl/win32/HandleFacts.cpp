// HandleFacts on Windows: the resolved path and the owner of an open handle.
#include "rtl/win32/HandleFacts.h"

#include <aclapi.h>

#include <memory>

#include "rtl/win32/Wide.h"

namespace azip::rtl::win32 {
namespace {

// Asks the system about an open handle: its resolved path, and whether its owner matches a SID of
// this process's token. IsOwnedByCurrentUser reads the owner and both token SIDs, then leaves the
// decision to IsTrustedOwner; a failed query leads to false or an empty path.
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
}  // namespace

TTokenSid::TTokenSid(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  DWORD needed = 0;
  const BOOL known = GetTokenInformation(token, kind, information_, sizeof information_, &needed);
  CloseHandle(token);
  // The SID lies in information_ itself, so it outlasts the closed token but is valid only while
  // this object lives.
  if (known) sid_ = *reinterpret_cast<PSID*>(information_);
}

String FinalPath(HANDLE handle) {
  String path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(handle, WideBuffer(path), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return String();
    const bool fits = length < path.size();
    // Too small a buffer grows and the call is repeated; a fitting one is cut to the text.
    path.resize(fits ? length : length + 1);
    if (fits) return path;
  }
}

bool SamePathText(std::u16string_view a, std::u16string_view b) {
  return CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                              reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool IsTrustedOwner(PSID owner, PSID user, PSID defaultOwner) {
  if (!owner || !IsValidSid(owner)) return false;
  return (user && EqualSid(owner, user)) || (defaultOwner && EqualSid(owner, defaultOwner));
}

bool IsOwnedByCurrentUser(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &rawDescriptor) != ERROR_SUCCESS)
    return false;
  // The owner SID points into this descriptor, so it must stay allocated until IsTrustedOwner has
  // returned.
  std::unique_ptr<void, LocalFreer> descriptor{rawDescriptor};
  const TTokenSid user(TokenUser);
  const TTokenSid defaultOwner(TokenOwner);
  if (!user.Get()) return false;
  return IsTrustedOwner(owner, user.Get(), defaultOwner.Get());
}

}  // namespace azip::rtl::win32
