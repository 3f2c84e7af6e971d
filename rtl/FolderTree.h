// FolderTree: one folder's entries as the file system names them, links not followed, and the
// facts a packer needs about a path (what a link leads to, a file's size, time and identity).
//
// For a walker that must see every name as it is on disk: a name that is not text (POSIX: bytes
// that are not UTF-8; Windows: UTF-16 with an unpaired surrogate) is listed with NameIsText false
// and a readable form of it. Failures: EOSError naming the folder and the system's reason.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "rtl/Files.h"
#include "rtl/Text.h"

namespace azip::rtl {

enum TTreeEntryKind : uint8_t { tkFile, tkFolder, tkLink, tkOther };

struct TTreeEntry {
  String Name;              // as text; when !NameIsText, bytes or units shown as \xHH / \uHHHH
  bool NameIsText = true;
  TTreeEntryKind Kind = tkOther;  // of the entry itself; a link is tkLink whatever it leads to
};

// ListFolderEntries: the entries of `folder` but "." and "..", in the system's order. A folder
// that cannot be read fails with EOSError "Cannot read folder \"...\". <reason>".
std::vector<TTreeEntry> ListFolderEntries(const String& folder);

// TPathFacts: what `path` leads to, links followed.
struct TPathFacts {
  bool Exists = false;
  bool IsFolder = false;
  bool IsFile = false;  // a regular file (not a folder, device, FIFO, socket or pipe)
  int64_t Size = 0;
  int64_t ModifiedUnix = 0;  // last write, seconds since 1970-01-01 UTC
  TFileIdentity Identity;
};
TPathFacts PathFacts(const String& path);

// ResolvedPath: the full path of what `path` leads to, every link and ".." resolved; nothing when
// a link is broken or loops, or the path does not exist.
std::optional<String> ResolvedPath(const String& path);

// LinkText: what the link `path` holds, as written (Windows: where it leads), for messages; empty
// when it is no link or cannot be read.
String LinkText(const String& path);

// DosTimeOf: `unixSeconds` in MS-DOS form, as local time or as UTC.
uint32_t DosTimeOf(int64_t unixSeconds, bool utc);

}  // namespace azip::rtl
