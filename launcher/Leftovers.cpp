#include "launcher/Leftovers.h"

#include <cstring>
#include <memory>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/win32/Wide.h"

using namespace azip;

namespace {

constexpr char16_t kAsideSuffix[] = u"~leftover";
constexpr char16_t kRecordExtension[] = u".run";

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

bool SameName(const String& a, const String& b) {
  return CompareStringOrdinal(rtl::win32::Wide(a), static_cast<int>(a.size()), rtl::win32::Wide(b),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

DWORD AttributesOf(const String& path) { return GetFileAttributesW(rtl::win32::Wide(path)); }
bool IsPlainFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

String RecordFolder() { return rtl::TempFolder() + u"\\" + kRunRecordFolder; }

bool WriteAll(HANDLE file, const TBytes& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
}

// ReadRecord: the record's bytes from its open handle; none (no record can be empty) for a link or
// an oversized file.
TBytes ReadRecord(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      info.nFileSizeHigh != 0 || info.nFileSizeLow > kRunRecordMaxSize)
    return TBytes();
  TBytes bytes(info.nFileSizeLow);
  DWORD read = 0;
  if (!bytes.empty() && (!ReadFile(file, bytes.data(), info.nFileSizeLow, &read, nullptr) || read != bytes.size()))
    return TBytes();
  return bytes;
}

// TSweepCounts: what this start's sweep may still remove; each removal takes one first.
struct TSweepCounts {
  int folders = kSweepFoldersPerStart;
  int records = kSweepRecordsPerStart;
  bool TakeFolder() { return Take(folders); }
  bool TakeRecord() { return Take(records); }
  bool Spent() const { return folders <= 0 && records <= 0; }
  static bool Take(int& left) {
    if (left <= 0) return false;
    --left;
    return true;
  }
};

// SweepRecord: one record, held for this sweep alone; true when its folder was removed whole.
bool SweepRecord(const String& recordPath, const String& tempFolder, ULONGLONG deadline, TSweepCounts& counts) {
  // Sharing nothing: a run alive holds its record, and so does another start's sweep.
  OwnedHandle record{CreateFileW(rtl::win32::Wide(recordPath), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (record.get() == INVALID_HANDLE_VALUE) return false;
  const auto forget = [&record, &recordPath, &counts] {
    record.reset();
    if (counts.TakeRecord()) DeleteFileW(rtl::win32::Wide(recordPath));
  };
  const std::optional<String> folder = ParseRunRecord(ReadRecord(record.get()));
  if (!folder || !IsSweepable(tempFolder, *folder)) {
    forget();  // damaged or foreign: what it names is not ours to touch
    return false;
  }
  const String aside = AsideFolder(*folder);
  const DWORD asideAttributes = AttributesOf(aside);
  if (asideAttributes != INVALID_FILE_ATTRIBUTES) {
    // An earlier sweep's unfinished removal; a link or a file there is not ours, nor what it names.
    if (!IsPlainFolder(asideAttributes)) {
      forget();
      return false;
    }
    if (!counts.TakeFolder() || !RemoveTreeBefore(aside, deadline)) return false;
  }
  const DWORD attributes = AttributesOf(*folder);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (!IsPlainFolder(attributes)) {
      forget();
      return false;
    }
    if (!counts.TakeFolder()) return false;
    // Refused while a process works in the folder or holds a file in it: left for a later start.
    if (!MoveFileExW(rtl::win32::Wide(*folder), rtl::win32::Wide(aside), 0)) return false;
    if (!RemoveTreeBefore(aside, deadline)) return false;
  }
  forget();
  return attributes != INVALID_FILE_ATTRIBUTES;
}

HANDLE sweepThread = nullptr;

DWORD WINAPI SweepThread(void*) {
  // Behind the viewer in both the processor's and the disk's queue (the background mode lowers
  // both where the system has it; the low priority stands in where it has not).
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  try {
    SweepLeftovers(GetTickCount64() + kSweepTimeMs);
  } catch (...) {
  }
  return 0;
}

}  // namespace

TBytes RunRecordBytes(const String& folder) {
  TBytes bytes(kRunRecordMagic, kRunRecordMagic + std::strlen(kRunRecordMagic));
  const TBytes path = rtl::Utf8Encode(folder);
  bytes.insert(bytes.end(), path.begin(), path.end());
  bytes.push_back('\n');
  return bytes;
}

std::optional<String> ParseRunRecord(const TBytes& bytes) {
  const size_t magic = std::strlen(kRunRecordMagic);
  if (bytes.size() > static_cast<size_t>(kRunRecordMaxSize) || bytes.size() < magic + 2 || bytes.back() != '\n' ||
      std::memcmp(bytes.data(), kRunRecordMagic, magic) != 0)
    return std::nullopt;
  const uint8_t* path = bytes.data() + magic;
  const size_t length = bytes.size() - magic - 1;
  for (size_t i = 0; i < length; ++i) {
    if (path[i] == '\n' || path[i] == '\r' || path[i] == 0) return std::nullopt;
  }
  try {
    return rtl::Utf8Decode(path, length);
  } catch (const rtl::EEncodingError&) {
    return std::nullopt;
  }
}

bool IsExtractionFolderName(const String& name) {
  if (name.size() < 8 || name.size() > 11) return false;
  const size_t digits = name.size() - 7;
  if (!SameName(name.substr(0, 3), u"tmp") || !SameName(name.substr(3 + digits), u".tmp")) return false;
  for (size_t i = 3; i < 3 + digits; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  return true;
}

bool IsSweepable(const String& tempFolder, const String& folder) {
  const size_t separator = folder.find_last_of(u"\\/");
  if (separator == String::npos || tempFolder.empty()) return false;
  return SameName(folder.substr(0, separator), tempFolder) && IsExtractionFolderName(folder.substr(separator + 1));
}

String AsideFolder(const String& folder) { return folder + kAsideSuffix; }

TRunRecord::~TRunRecord() { Leave(); }

void TRunRecord::Create(const String& folder) {
  try {
    const String records = RecordFolder();
    const DWORD attributes = AttributesOf(records);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (!rtl::CreateDirectoryPrivate(records)) return;
      SetFileAttributesW(rtl::win32::Wide(records), FILE_ATTRIBUTE_HIDDEN);
    } else if (!IsPlainFolder(attributes)) {
      return;
    }
    // Unique among the runs alive (the process id) and those before (the time); taken names are
    // passed over.
    const ULONGLONG now = GetTickCount64();
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      wchar_t name[64];
      wsprintfW(name, L"%08lX-%08lX%08lX-%X", GetCurrentProcessId(), static_cast<DWORD>(now >> 32),
                static_cast<DWORD>(now), attempt);
      const String path = records + u"\\" + rtl::win32::FromWide(name) + kRecordExtension;
      // Sharing reading only, never deletion, for the run's whole life: see the header.
      HANDLE file = CreateFileW(rtl::win32::Wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS) continue;
        return;
      }
      file_ = file;
      path_ = path;
      if (!WriteAll(file_, RunRecordBytes(folder))) {
        Remove();
        return;
      }
      folder_ = CreateFileW(rtl::win32::Wide(folder), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      return;
    }
  } catch (...) {
    // No record: the run goes on as without one.
  }
}

void TRunRecord::Remove() {
  if (file_ == INVALID_HANDLE_VALUE) return;
  Leave();
  DeleteFileW(rtl::win32::Wide(path_));
}

void TRunRecord::LetGoOfFolder() {
  if (folder_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(folder_);
  folder_ = INVALID_HANDLE_VALUE;
}

void TRunRecord::Leave() {
  LetGoOfFolder();
  if (file_ == INVALID_HANDLE_VALUE) return;
  CloseHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

int SweepLeftovers(ULONGLONG deadline) {
  const String temp = rtl::TempFolder();
  const String records = temp + u"\\" + kRunRecordFolder;
  if (!IsPlainFolder(AttributesOf(records))) return 0;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(rtl::win32::Wide(records + u"\\*" + kRecordExtension), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  TSweepCounts counts;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        SweepRecord(records + u"\\" + rtl::win32::FromWide(data.cFileName), temp, deadline, counts))
      ++removed;
  } while (GetTickCount64() < deadline && !counts.Spent() && FindNextFileW(find, &data));
  FindClose(find);
  return removed;
}

void StartLeftoverSweep() {
  if (sweepThread) return;
  sweepThread = CreateThread(nullptr, 0, &SweepThread, nullptr, 0, nullptr);
}

void WaitForLeftoverSweep(DWORD timeoutMs) {
  if (sweepThread) WaitForSingleObject(sweepThread, timeoutMs);
}

bool RemoveTreeBefore(const String& folder, ULONGLONG deadline) {
  const DWORD attributes = AttributesOf(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  SetFileAttributesW(rtl::win32::Wide(folder), FILE_ATTRIBUTE_NORMAL);
  if (IsPlainFolder(attributes)) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(rtl::win32::Wide(folder + u"\\*"), &data);
    if (find != INVALID_HANDLE_VALUE) {
      bool inTime = true;
      do {
        const String name = rtl::win32::FromWide(data.cFileName);
        if (name == u"." || name == u"..") continue;
        inTime = GetTickCount64() < deadline;
        if (inTime) RemoveTreeBefore(folder + u"\\" + name, deadline);
      } while (inTime && FindNextFileW(find, &data));
      FindClose(find);
      if (!inTime) return false;
    }
    RemoveDirectoryW(rtl::win32::Wide(folder));
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    RemoveDirectoryW(rtl::win32::Wide(folder));  // a link to a folder: the link only
  } else {
    DeleteFileW(rtl::win32::Wide(folder));
  }
  return AttributesOf(folder) == INVALID_FILE_ATTRIBUTES;
}
