#include "launcher/Leftovers.h"

#include <cstring>
#include <memory>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/win32/HandleFacts.h"
#include "rtl/win32/Wide.h"

// RtlGenRandom, exported by advapi32 under this name.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

using namespace azip;

namespace {

constexpr char16_t kAsideSuffix[] = u"~leftover";
constexpr char16_t kRecordExtension[] = u".run";
constexpr size_t kMarkerMaxSize = 64;

// Owned() never holds INVALID_HANDLE_VALUE, and a unique_ptr closes no null.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

OwnedHandle Owned(HANDLE handle) { return OwnedHandle{handle == INVALID_HANDLE_VALUE ? nullptr : handle}; }

bool IsHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

bool SameName(std::u16string_view a, std::u16string_view b) { return rtl::win32::SamePathText(a, b); }

// InFolder: `folder`, a separator, `name`.
String InFolder(const String& folder, std::u16string_view name) {
  String path(folder);
  path.push_back(u'\\');
  path.append(name.data(), name.size());
  return path;
}
String InFolder(const String& folder, const wchar_t* name) { return InFolder(folder, reinterpret_cast<const char16_t*>(name)); }

uint64_t FileTimeValue(const FILETIME& time) { return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

// ---- the record's text

// PutHex: `value` as `digits` (at most 8) upper-case hexadecimal digits at `at`; returns the end.
template <class Unit>
Unit* PutHex(Unit* at, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *at++ = "0123456789ABCDEF"[(value >> shift) & 15];
  return at;
}
// PutHex64: `value` as 16 digits, in two halves (a 64-bit shift is a call on this processor).
uint8_t* PutHex64(uint8_t* at, uint64_t value) {
  return PutHex(PutHex(at, static_cast<uint32_t>(value >> 32), 8), static_cast<uint32_t>(value), 8);
}

// kTokenDigits: the token in hexadecimal, on its line and in the marker.
constexpr int kTokenDigits = 2 * std::tuple_size_v<TRunToken>;

uint8_t* PutToken(uint8_t* at, const TRunToken& token) {
  for (const uint8_t byte : token) at = PutHex(at, byte, 2);
  return at;
}

// THexReader: the fixed-width fields of one line.
class TLineReader {
 public:
  TLineReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Hex(int digits, uint64_t& value) {
    value = 0;
    for (int i = 0; i < digits; ++i, ++at_) {
      if (at_ >= size_) return false;
      const char c = static_cast<char>(data_[at_]);
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = (value << 4) | static_cast<uint64_t>(digit);
    }
    return true;
  }
  bool Char(char c) { return at_ < size_ && data_[at_++] == static_cast<uint8_t>(c); }
  bool AtEnd() const { return at_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

uint8_t* PutStamp(uint8_t* at, const TProcessStamp& stamp) {
  at = PutHex(at, stamp.Pid, 8);
  *at++ = ' ';
  at = PutHex64(at, stamp.Started);
  *at++ = '\n';
  return at;
}

bool ReadStamp(TLineReader& line, TProcessStamp& stamp) {
  uint64_t pid = 0;
  if (!line.Hex(8, pid) || !line.Char(' ') || !line.Hex(16, stamp.Started) || !line.Char('\n')) return false;
  stamp.Pid = static_cast<uint32_t>(pid);
  return true;
}

// ---- handles that pin what they name

// kPinnedShare: never deletion, so that nobody renames or replaces what is open.
constexpr DWORD kPinnedShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kAsItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

OwnedHandle OpenAsItself(const String& path, DWORD access, DWORD share = kPinnedShare) {
  return Owned(CreateFileW(rtl::win32::Wide(path), access, share, nullptr, OPEN_EXISTING, kAsItself, nullptr));
}

struct TOpenFacts {
  BY_HANDLE_FILE_INFORMATION Info{};
  String Final;
  bool IsRealFolder() const {
    return (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }
  bool IsPlainFile() const {
    return !(Info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  }
  TFolderProof Proof() const {
    return {{Info.dwVolumeSerialNumber, (uint64_t{Info.nFileIndexHigh} << 32) | Info.nFileIndexLow},
            FileTimeValue(Info.ftCreationTime)};
  }
};

// FactsOf: `facts` of the open `handle`; false when there is none or the system cannot say.
bool FactsOf(HANDLE handle, TOpenFacts& facts) {
  if (!handle || !GetFileInformationByHandle(handle, &facts.Info)) return false;
  facts.Final = rtl::win32::FinalPath(handle);
  return !facts.Final.empty();
}

// ParentOf: the text before the last separator.
std::u16string_view ParentOf(std::u16string_view path) {
  const size_t separator = path.find_last_of(u"\\/");
  return separator == String::npos ? std::u16string_view() : path.substr(0, separator);
}

// ResolvedTemp: the temporary folder as the system resolves it ("\\?\..."), or "".
String ResolvedTemp(const String& temp) {
  const OwnedHandle handle = Owned(CreateFileW(rtl::win32::Wide(temp), FILE_READ_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  String final = handle ? rtl::win32::FinalPath(handle.get()) : String();
  if (!final.empty() && final.back() == u'\\') final.pop_back();
  return final;
}

// A short write counts as failure, so a truncated record is not taken for a good one.
bool WriteAll(HANDLE file, const TBytes& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
}

// ReadSmall: `bytes` of an open plain file of at most `limit` bytes; false otherwise.
bool ReadSmall(HANDLE file, size_t limit, TBytes& bytes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      info.nFileSizeHigh != 0 || info.nFileSizeLow > limit)
    return false;
  bytes.resize(info.nFileSizeLow);
  DWORD read = 0;
  return bytes.empty() || (ReadFile(file, bytes.data(), info.nFileSizeLow, &read, nullptr) && read == bytes.size());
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

// RenameThrough: renames what `handle` holds (opened with DELETE) to `resolved` (a "\\?\" path),
// never over anything. The system takes the name as it is: in its own form, "\??\" in front.
bool RenameThrough(HANDLE handle, const String& resolved) {
  String to = resolved;
  if (to.rfind(u"\\\\?\\", 0) == 0) to[1] = u'?';  // "\\?\" becomes "\??\"
  const size_t nameBytes = to.size() * sizeof(wchar_t);
  // One unit more than the name, as a NUL: Wine reads the name up to it.
  TBytes buffer(sizeof(FILE_RENAME_INFO) + nameBytes + sizeof(wchar_t));  // the allocator's alignment
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, to.c_str(), nameBytes);
  return SetFileInformationByHandle(handle, FileRenameInfo, info,
                                    static_cast<DWORD>(sizeof(FILE_RENAME_INFO) + nameBytes)) != FALSE;
}

// KeepsCreationTime: whether a folder's creation time stays as it was made. Wine reports the host's
// status-change time, which every file made in the folder moves; there the identity and the marker
// prove the folder alone.
bool KeepsCreationTime() { return !GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"); }

bool SameProof(const TFolderProof& found, const TFolderProof& recorded) {
  return found.Identity == recorded.Identity && (!KeepsCreationTime() || found.Created == recorded.Created);
}

bool MarkerMatches(const String& folderFinal, const TRunToken& token) {
  const String path = InFolder(folderFinal, kRunMarkerName);
  const OwnedHandle marker = OpenAsItself(path, GENERIC_READ, FILE_SHARE_READ);
  if (!marker || !SameName(rtl::win32::FinalPath(marker.get()), path)) return false;
  TBytes bytes;
  return ReadSmall(marker.get(), kMarkerMaxSize, bytes) && bytes == MarkerBytes(token);
}

// ---- the sweep

// TSweep: one sweep's setting: the temporary folder as the system resolves it, and its time.
struct TSweep {
  String ResolvedTemp;
  ULONGLONG Deadline;
  TSweepCounts Counts;
};

bool IsOurFolderAt(const TOpenFacts& facts, const TSweep& sweep) {
  return facts.IsRealFolder() && IsSweepable(sweep.ResolvedTemp, facts.Final);
}

enum class TVerdict { kKeep, kForget, kRemoved };

// SweepAside: the folder is not at its name: what was set aside under AsideFolder goes, when it is
// the record's folder.
TVerdict SweepAside(const TRunRecordData& record, TSweep& sweep) {
  const String aside = AsideFolder(record.Folder);
  {
    const OwnedHandle handle = OpenAsItself(aside, FILE_READ_ATTRIBUTES | READ_CONTROL);
    TOpenFacts facts;
    if (!FactsOf(handle.get(), facts)) return GetLastError() == ERROR_SHARING_VIOLATION ? TVerdict::kKeep : TVerdict::kForget;
    if (!facts.IsRealFolder() || !SameProof(facts.Proof(), *record.Proof) || !SameName(ParentOf(facts.Final), sweep.ResolvedTemp) ||
        !rtl::win32::IsOwnedByCurrentUser(handle.get()))
      return TVerdict::kForget;  // not ours: never removed
  }
  if (!sweep.Counts.TakeFolder()) return TVerdict::kKeep;
  return RemoveTreeBefore(aside, sweep.Deadline, record.Proof->Identity) ? TVerdict::kForget : TVerdict::kKeep;
}

// SweepFolder: the record's folder, proven, set aside and removed.
TVerdict SweepFolder(const TRunRecordData& record, TSweep& sweep) {
  OwnedHandle folder = OpenAsItself(record.Folder, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE);
  if (!folder) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return record.Proof ? SweepAside(record, sweep) : TVerdict::kForget;
    // A live run holds its folder unshared for deletion: it stays, and so does the record.
    return TVerdict::kKeep;
  }
  TOpenFacts facts;
  if (!FactsOf(folder.get(), facts) || !IsOurFolderAt(facts, sweep) || !rtl::win32::IsOwnedByCurrentUser(folder.get()))
    return TVerdict::kForget;
  if (!record.Proof) {
    // Made after its record was written, before the record was completed: removed only empty.
    if (!sweep.Counts.TakeFolder()) return TVerdict::kKeep;
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(folder.get(), FileDispositionInfo, &disposition, sizeof disposition);
    return TVerdict::kForget;
  }
  if (!SameProof(facts.Proof(), *record.Proof) || !MarkerMatches(facts.Final, record.Token)) return TVerdict::kForget;
  if (!sweep.Counts.TakeFolder()) return TVerdict::kKeep;
  // Refused while a process works in the folder or holds a file in it, or when the name is taken.
  const String aside = AsideFolder(facts.Final);
  if (!RenameThrough(folder.get(), aside)) return TVerdict::kKeep;
  folder.reset();
  return RemoveTreeBefore(aside, sweep.Deadline, record.Proof->Identity) ? TVerdict::kRemoved : TVerdict::kKeep;
}

// SweepRecord: one record, held for this sweep alone; true when its folder was removed whole.
bool SweepRecord(const String& recordPath, TSweep& sweep) {
  // Sharing nothing: a run alive holds its record, and so does another start's sweep.
  OwnedHandle record = OpenAsItself(recordPath, GENERIC_READ | DELETE | READ_CONTROL, 0);
  TOpenFacts facts;
  if (!FactsOf(record.get(), facts) || !facts.IsPlainFile() || !SameName(facts.Final, recordPath) ||
      !rtl::win32::IsOwnedByCurrentUser(record.get()))
    return false;  // not a record of ours: left alone
  TBytes bytes;
  const std::optional<TRunRecordData> data =
      ReadSmall(record.get(), kRunRecordMaxSize, bytes) ? ParseRunRecord(bytes) : std::nullopt;
  TVerdict verdict = TVerdict::kForget;  // damaged, or of another kind: what it names is not touched
  if (data) {
    if (IsRunning(data->Launcher) || IsRunning(data->Viewer)) return false;
    verdict = SweepFolder(*data, sweep);
  }
  // A record over this start's count goes at a later start, its folder already removed or not.
  if (verdict == TVerdict::kKeep || !sweep.Counts.TakeRecord()) return verdict == TVerdict::kRemoved;
  FILE_DISPOSITION_INFO disposition{TRUE};
  SetFileInformationByHandle(record.get(), FileDispositionInfo, &disposition, sizeof disposition);
  return verdict == TVerdict::kRemoved;
}

HANDLE sweepThread = nullptr;

DWORD WINAPI SweepThread(void*) {
  // Behind the viewer in both the processor's and the disk's queue (the background mode lowers
  // both where the system has it; the low priority stands in where it has not).
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
  // An exception leaving a thread procedure would end the whole process, so a failed sweep is
  // swallowed here.
  try {
    SweepLeftovers(GetTickCount64() + kSweepTimeMs);
  } catch (...) {
  }
  return 0;
}

// RecordFolder: the records folder, made private when missing (also when another start makes it at
// the same moment), as the system resolves it; "" when it is not a folder of this user's there.
String RecordFolder(bool make) {
  const String temp = rtl::TempFolder();
  const String records = InFolder(temp, kRunRecordFolder);
  if (make && rtl::CreateDirectoryPrivate(records)) SetFileAttributesW(rtl::win32::Wide(records), FILE_ATTRIBUTE_HIDDEN);
  const OwnedHandle handle = OpenAsItself(records, FILE_READ_ATTRIBUTES | READ_CONTROL);
  TOpenFacts facts;
  if (!FactsOf(handle.get(), facts) || !facts.IsRealFolder() || !SameName(ParentOf(facts.Final), ResolvedTemp(temp)) ||
      !rtl::win32::IsOwnedByCurrentUser(handle.get()))
    return String();
  return std::move(facts.Final);
}

}  // namespace

TProcessStamp ProcessStamp(HANDLE process) {
  FILETIME created, exited, kernel, user;
  const DWORD pid = GetProcessId(process);
  if (pid == 0 || !GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
  return {pid, FileTimeValue(created)};
}

bool IsRunning(const TProcessStamp& stamp) {
  if (stamp.Pid == 0) return false;
  const OwnedHandle process = Owned(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, stamp.Pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
  return ProcessStamp(process.get()) == stamp;
}

TBytes RunRecordBytes(const TRunRecordData& record) {
  const size_t magic = std::strlen(kRunRecordMagic);
  const TBytes path = rtl::Utf8Encode(record.Folder);
  // The lines after the path have fixed widths; the proof's is the longer form.
  constexpr size_t kLinesMaxSize = 1 + 8 + 1 + 16 + 1 + 16 + 1 + kTokenDigits + 1 + 2 * (8 + 1 + 16 + 1);
  TBytes bytes(magic + path.size() + kLinesMaxSize);
  std::memcpy(bytes.data(), kRunRecordMagic, magic);
  std::memcpy(bytes.data() + magic, path.data(), path.size());
  uint8_t* at = bytes.data() + magic + path.size();
  *at++ = '\n';
  if (record.Proof) {
    at = PutHex(at, static_cast<uint32_t>(record.Proof->Identity.Volume), 8);
    *at++ = ' ';
    at = PutHex64(at, record.Proof->Identity.File);
    *at++ = ' ';
    at = PutHex64(at, record.Proof->Created);
  } else {
    *at++ = '-';
  }
  *at++ = '\n';
  at = PutToken(at, record.Token);
  *at++ = '\n';
  at = PutStamp(at, record.Launcher);
  at = PutStamp(at, record.Viewer);
  bytes.resize(static_cast<size_t>(at - bytes.data()));
  return bytes;
}

std::optional<TRunRecordData> ParseRunRecord(const TBytes& bytes) {
  const size_t magic = std::strlen(kRunRecordMagic);
  if (bytes.size() > static_cast<size_t>(kRunRecordMaxSize) || bytes.size() < magic ||
      std::memcmp(bytes.data(), kRunRecordMagic, magic) != 0)
    return std::nullopt;
  const uint8_t* path = bytes.data() + magic;
  size_t length = 0;
  while (magic + length < bytes.size() && path[length] != '\n') {
    if (path[length] == '\r' || path[length] == 0) return std::nullopt;
    ++length;
  }
  if (length == 0 || magic + length == bytes.size()) return std::nullopt;
  TRunRecordData record;
  try {
    record.Folder = rtl::Utf8Decode(path, length);
  } catch (const rtl::EEncodingError&) {
    return std::nullopt;
  }
  TLineReader line(path + length + 1, bytes.size() - magic - length - 1);
  if (!line.Char('-')) {
    TLineReader proof(path + length + 1, bytes.size() - magic - length - 1);
    TFolderProof value;
    uint64_t volume = 0;
    if (!proof.Hex(8, volume) || !proof.Char(' ') || !proof.Hex(16, value.Identity.File) || !proof.Char(' ') ||
        !proof.Hex(16, value.Created))
      return std::nullopt;
    value.Identity.Volume = volume;
    record.Proof = value;
    line = proof;
  }
  if (!line.Char('\n')) return std::nullopt;
  for (uint8_t& byte : record.Token) {
    uint64_t value = 0;
    if (!line.Hex(2, value)) return std::nullopt;
    byte = static_cast<uint8_t>(value);
  }
  if (!line.Char('\n') || !ReadStamp(line, record.Launcher) || !ReadStamp(line, record.Viewer) || !line.AtEnd())
    return std::nullopt;
  return record;
}

TBytes MarkerBytes(const TRunToken& token) {
  TBytes bytes(kTokenDigits);
  PutToken(bytes.data(), token);
  return bytes;
}

bool IsExtractionFolderName(std::u16string_view name) {
  if (name.size() < 8 || name.size() > 11) return false;
  const size_t digits = name.size() - 7;
  if (!SameName(name.substr(0, 3), u"tmp") || !SameName(name.substr(3 + digits), u".tmp")) return false;
  for (size_t i = 3; i < 3 + digits; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  return true;
}

bool IsSweepable(const String& tempFolder, const String& folder) {
  const std::u16string_view parent = ParentOf(folder);
  if (parent.data() == nullptr || tempFolder.empty()) return false;
  return SameName(parent, tempFolder) && IsExtractionFolderName(std::u16string_view(folder).substr(parent.size() + 1));
}

String AsideFolder(const String& folder) { return folder + kAsideSuffix; }

TRunRecord::~TRunRecord() { Leave(); }

void TRunRecord::Announce(const String& folder) {
  try {
    if (file_ != INVALID_HANDLE_VALUE) {
      data_.Folder = folder;
      data_.Proof.reset();
      Write();
      return;
    }
    const String records = RecordFolder(true);
    if (records.empty()) return;
    if (!SystemFunction036(data_.Token.data(), static_cast<ULONG>(data_.Token.size()))) return;
    data_.Folder = folder;
    data_.Launcher = ProcessStamp(GetCurrentProcess());
    // Unique among the runs alive (the process id) and those before (the time); taken names are
    // passed over.
    const ULONGLONG now = GetTickCount64();
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      // The process id, the time and the attempt in hexadecimal: "PPPPPPPP-TTTTTTTTTTTTTTTT-A.run".
      char16_t name[8 + 1 + 16 + 1 + 1];
      char16_t* at = PutHex(name, GetProcessId(GetCurrentProcess()), 8);
      *at++ = u'-';
      at = PutHex(PutHex(at, static_cast<DWORD>(now >> 32), 8), static_cast<DWORD>(now), 8);
      *at++ = u'-';
      at = PutHex(at, attempt, 1);
      String path = InFolder(records, std::u16string_view(name, static_cast<size_t>(at - name)));
      path += kRecordExtension;
      // Sharing reading only, never deletion, for the run's whole life: see the header.
      HANDLE file = CreateFileW(rtl::win32::Wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_EXISTS) continue;
        return;
      }
      file_ = file;
      path_ = path;
      Write();
      return;
    }
  } catch (...) {
    // No record: the run goes on as without one.
  }
}

namespace {

bool WriteMarker(const String& folder, const TRunToken& token) {
  const String marker = InFolder(folder, kRunMarkerName);
  const OwnedHandle file = Owned(CreateFileW(rtl::win32::Wide(marker), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_HIDDEN, nullptr));
  return file && WriteAll(file.get(), MarkerBytes(token));
}

}  // namespace

void TRunRecord::Made() {
  if (file_ == INVALID_HANDLE_VALUE) return;
  // The marker first: a record that holds the proof always has a folder with the marker to match.
  if (!WriteMarker(data_.Folder, data_.Token)) return;
  folder_ = CreateFileW(rtl::win32::Wide(data_.Folder), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, kAsItself, nullptr);
  TOpenFacts facts;
  if (!FactsOf(folder_ == INVALID_HANDLE_VALUE ? nullptr : folder_, facts) || !facts.IsRealFolder()) return;
  data_.Proof = facts.Proof();
  Write();
}

void TRunRecord::KeepMarker() {
  if (file_ == INVALID_HANDLE_VALUE || !data_.Proof) return;
  const OwnedHandle folder = OpenAsItself(data_.Folder, FILE_READ_ATTRIBUTES);
  TOpenFacts facts;
  if (FactsOf(folder.get(), facts) && facts.IsRealFolder() && facts.Proof().Identity == data_.Proof->Identity)
    WriteMarker(facts.Final, data_.Token);
}

void TRunRecord::Create(const String& folder) {
  Announce(folder);
  Made();
}

void TRunRecord::SetViewer(HANDLE process) {
  if (file_ == INVALID_HANDLE_VALUE) return;
  data_.Viewer = ProcessStamp(process);
  Write();
}

void TRunRecord::Write() {
  // Written over from the start: a record is a few hundred bytes, one write.
  const TBytes bytes = RunRecordBytes(data_);
  const LARGE_INTEGER start{};
  if (!SetFilePointerEx(file_, start, nullptr, FILE_BEGIN) || !WriteAll(file_, bytes) ||
      !SetEndOfFile(file_))
    Remove();
}

// Leave comes first because this run's own handle does not share deletion. It also resets file_,
// so a repeated call, or the destructor afterwards, does nothing.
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
  TSweep sweep{ResolvedTemp(temp), deadline, {}};
  if (sweep.ResolvedTemp.empty()) return 0;
  const String records = RecordFolder(false);
  if (records.empty()) return 0;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(rtl::win32::Wide(records + u"\\*" + kRecordExtension), FindExInfoStandard, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        SweepRecord(InFolder(records, data.cFileName), sweep))
      ++removed;
  } while (GetTickCount64() < deadline && !sweep.Counts.Spent() && FindNextFileW(find, &data));
  FindClose(find);
  return removed;
}

void StartLeftoverSweep() {
  // The handle stays open for WaitForLeftoverSweep. If CreateThread fails it remains null: a later
  // call tries again, and a wait returns at once.
  if (sweepThread) return;
  sweepThread = CreateThread(nullptr, 0, &SweepThread, nullptr, 0, nullptr);
}

void WaitForLeftoverSweep(DWORD timeoutMs) {
  if (sweepThread) WaitForSingleObject(sweepThread, timeoutMs);
}

bool RemoveTreeBefore(const String& folder, ULONGLONG deadline, const std::optional<rtl::TFileIdentity>& identity) {
  rtl::TTreeRemoval how;
  how.Expected = identity;
  how.Deadline = deadline;
  return rtl::RemoveTree(folder, how);
}
