// VersionProbe: reads a program's version information and icon the way Windows programs do, for
// the tests of launchers made with --version-info and --icon.
//
//   VersionProbe FILE
//
// Output, one key=value line each in UTF-8: every string of the \StringFileInfo table that the
// translation names which GetFileVersionInfoW/VerQueryValueW find among the ten known keys;
// "fixed-file" and "fixed-product" (a.b.c.d from VS_FIXEDFILEINFO, after its signature is checked); "translation"
// (language and code page in hex); "icon-groups" and "icon-images" (RT_GROUP_ICON and RT_ICON
// counts); "icon-32" (the size of the icon the system picks for 32 pixels and makes from the
// group, or "none"). Exit code 0, or 1 when the file has no version information.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void Print(const std::wstring& key, const std::wstring& value) {
  const std::wstring line = key + L"=" + value + L"\n";
  const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), bytes.data(), size, nullptr, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

std::wstring Version(DWORD high, DWORD low) {
  return std::to_wstring(HIWORD(high)) + L"." + std::to_wstring(LOWORD(high)) + L"." + std::to_wstring(HIWORD(low)) + L"." +
         std::to_wstring(LOWORD(low));
}

BOOL CALLBACK CountName(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

BOOL CALLBACK FirstName(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR found) {
  *reinterpret_cast<HRSRC*>(found) = FindResourceW(module, name, type);
  return FALSE;
}

void ProbeIcon(const wchar_t* path) {
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return Print(L"icon-groups", L"unloadable");
  int groups = 0, images = 0;
  EnumResourceNamesW(module, RT_GROUP_ICON, CountName, reinterpret_cast<LONG_PTR>(&groups));
  EnumResourceNamesW(module, RT_ICON, CountName, reinterpret_cast<LONG_PTR>(&images));
  Print(L"icon-groups", std::to_wstring(groups));
  Print(L"icon-images", std::to_wstring(images));
  HRSRC group = nullptr;
  EnumResourceNamesW(module, RT_GROUP_ICON, FirstName, reinterpret_cast<LONG_PTR>(&group));
  std::wstring made = L"none";
  if (group) {
    auto* directory = static_cast<BYTE*>(LockResource(LoadResource(module, group)));
    const int id = directory ? LookupIconIdFromDirectoryEx(directory, TRUE, 32, 32, LR_DEFAULTCOLOR) : 0;
    HRSRC image = id ? FindResourceW(module, MAKEINTRESOURCEW(id), RT_ICON) : nullptr;
    if (image) {
      auto* bits = static_cast<BYTE*>(LockResource(LoadResource(module, image)));
      HICON icon = CreateIconFromResourceEx(bits, SizeofResource(module, image), TRUE, 0x00030000, 32, 32, LR_DEFAULTCOLOR);
      ICONINFO info{};
      if (icon && GetIconInfo(icon, &info)) {
        BITMAP bitmap{};
        GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
        made = std::to_wstring(bitmap.bmWidth) + L"x" + std::to_wstring(bitmap.bmHeight) + L" id " + std::to_wstring(id);
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
      }
      if (icon) DestroyIcon(icon);
    }
  }
  Print(L"icon-32", made);
  FreeLibrary(module);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: VersionProbe FILE\n", stderr);
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  std::string data(size, '\0');
  if (size == 0 || !GetFileVersionInfoW(argv[1], 0, size, data.data())) {
    std::fputs("no version information\n", stderr);
    return 1;
  }
  // The strings are looked up in the table the translation names, as Explorer does.
  WORD* translation = nullptr;
  UINT length = 0;
  wchar_t table[16] = L"040904B0";
  if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) && length >= 4) {
    wchar_t text[16];
    std::swprintf(text, 16, L"%04X %04X", translation[0], translation[1]);
    Print(L"translation", text);
    std::swprintf(table, 16, L"%04X%04X", translation[0], translation[1]);
  }
  static const wchar_t* const keys[] = {L"CompanyName",      L"FileDescription", L"FileVersion",    L"InternalName",
                                        L"LegalCopyright",   L"LegalTrademarks", L"OriginalFilename", L"ProductName",
                                        L"ProductVersion",   L"Comments"};
  for (const wchar_t* key : keys) {
    wchar_t* value = nullptr;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\") + table + L"\\" + key;
    if (VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) && value)
      Print(key, std::wstring(value, length > 0 && value[length - 1] == L'\0' ? length - 1 : length));
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed && fixed->dwSignature == 0xFEEF04BD) {
    Print(L"fixed-file", Version(fixed->dwFileVersionMS, fixed->dwFileVersionLS));
    Print(L"fixed-product", Version(fixed->dwProductVersionMS, fixed->dwProductVersionLS));
  }
  ProbeIcon(argv[1]);
  return 0;
}
