// FolderPacker: packs the files of a folder into a TZipFile, each deflated when that makes it
// smaller and stored otherwise.
//
// Two steps, so that a caller can look at (and change) what goes in before anything is written:
//   TPackPlan plan = PlanFolder(folder, options, progress);   // lists, orders, chooses methods
//   WritePlan(plan, archive, progress);                       // adds every item to an open archive
// PackFolder does both. Both stages deflate on TPackPlan::Threads threads (zip/ZipParallelDeflate.h),
// and the archive is the same whatever their number. Small entries are deflated once: planning
// keeps the deflated bytes of entries of one block (up to 256 KiB) while all it keeps stay within
// kKeptEncodedBudget; writing copies those, stores what is stored, and deflates again only the
// larger entries. Memory: the kept bytes, plus the deflater's own bound. Entry names are the
// files' paths below the folder, with "/" between folders; the names in TPackOptions::FirstNames
// (root files, matched without regard to the case of ASCII letters) come first in that order, the
// rest follow sorted by name. A folder with nothing in the package below it (empty, or all it holds
// left out) is an entry of its own, "name/", so that it exists where the package is unpacked. The
// plan knows each entry's exact compressed size, so the archive's size is known
// before it is written. The archive belongs to the caller, open for writing, with UTF-8 names.
//
// Listing checks what goes in before any content is read, and refuses the whole folder with one
// EPublishError that names the first kProblemsShown offenders and their count: names Windows
// cannot hold or folds together (zip/ZipEntryNames.h), names that are not text, paths longer than
// the launcher can unpack below an extraction folder of kExtractionFolderBudget characters, links
// that lead nowhere, loop, or (without FollowLinks) lead outside the folder, and folders and files
// that cannot be read, files larger than kMaxPackFileSize. A link inside the folder is taken as what it leads to; a folder reached
// through a second link (the same device and inode) is refused as a loop is, naming both links, so
// that links which branch and meet again cannot multiply the walk. The walk stops with an
// EPublishError at the first entry past kMaxPackEntries. Version-control folders and system
// clutter (kClutterNames) are left out unless IncludeAll, and so is whatever an Exclude glob
// matches (a folder left out is not entered); TPackPlan::LeftOut counts them, and
// TPackPlan::UnmatchedExcludes names the globs that matched nothing.
// Failures are the run-time layer's file errors and the archive's errors, passed through; a failure
// while writing leaves the archive with the entries added so far.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <optional>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "rtl/Text.h"
#include "zip/AZip.h"

using namespace azip;

// EPublishError: input refused by the packer or the launcher maker, with a message naming it.
class EPublishError : public rtl::Exception {
  using rtl::Exception::Exception;
};

struct TPackOptions {
  bool Store = false;              // every entry stored, none deflated
  std::vector<String> FirstNames;  // root entries to place first, in this order
  int Threads = 0;                 // 0: one per processor
  bool FollowLinks = false;        // take links that lead outside the folder (else refused)
  bool IncludeAll = false;         // leave nothing out by default (kClutterNames)
  std::vector<String> Exclude;     // globs matched against the path below the folder (MatchesGlob)
  String LeaveOut;                 // a path below the folder, "/" between folders, not to list
  // SourceDateEpoch: when set, every entry's time is at most this (seconds since 1970, UTC), and
  // all times are written as UTC rather than local time.
  std::optional<int64_t> SourceDateEpoch;
};

inline constexpr size_t kProblemsShown = 20;
// The launcher writes below its extraction folder with the system's plain (not "\\?\") paths:
// a file's path has at most 259 characters, a folder's 248. A folder of this many characters
// (such as C:\Users\<name>\AppData\Local\Temp\tmp1A2B.tmp, with room) leaves the rest.
inline constexpr size_t kExtractionFolderBudget = 100;
inline constexpr size_t kMaxEntryPath = 259 - kExtractionFolderBudget - 1;   // 158
inline constexpr size_t kMaxFolderPath = 248 - kExtractionFolderBudget - 1;  // 147
inline constexpr size_t kMaxPackEntries = 65535;
// The largest file an entry holds: its sizes are 32-bit fields, and 0xFFFFFFFF would mark ZIP64.
inline constexpr int64_t kMaxPackFileSize = 0xFFFFFFFE;
// Left out unless TPackOptions::IncludeAll: any path element of these names, case aside.
inline const std::vector<String> kClutterNames = {u".git",      u".svn",        u".hg",      u".DS_Store",
                                                  u"Thumbs.db", u"desktop.ini", u"__MACOSX"};

inline constexpr int64_t kKeptEncodedBudget = int64_t{64} << 20;

// TPackItem: one entry to be. Its content is the file SourcePath, or Content when InMemory. A folder
// entry is InMemory and empty, its Name ending in "/".
struct TPackItem {
  String Name;  // the entry name, "/" between folders
  String SourcePath;
  bool InMemory = false;
  rtl::TFileIdentity Identity;  // of the file listed
  int64_t ModifiedUnix = 0;     // its last write, seconds since 1970 UTC
  TBytes Content;
  int64_t Size = 0;            // uncompressed
  TZipCompression Method = zcStored;
  int64_t CompressedSize = 0;  // as it will be written
  // Modified: the entry's time, set by listing (TPackPlan::EntryTime); an in-memory item without
  // one gets the time of planning. Set by planning: the CRC-32 and the encoded data when it was
  // kept. An item changed after planning needs ChooseMethod again.
  uint32_t Modified = 0;
  uint32_t CRC32 = 0;
  std::shared_ptr<const TBytes> Encoded;
};

struct TPackPlan {
  std::vector<TPackItem> Items;
  int Threads = 0;  // the threads that deflate: 0, one per processor
  int LeftOut = 0;  // files and folders left out as clutter or by an Exclude glob
  std::vector<String> UnmatchedExcludes;  // the Exclude globs, as given, that matched nothing
  std::optional<int64_t> SourceDateEpoch;
  // EntryTime: the MS-DOS time an entry of a file last written at `unixSeconds` gets: local time,
  // or with SourceDateEpoch at most that and UTC.
  uint32_t EntryTime(int64_t unixSeconds) const;
  // ArchiveSize: the exact size of the archive these items make (entries, directory, end record;
  // no comment).
  int64_t ArchiveSize() const;
  int64_t TotalSize() const;  // the items' uncompressed bytes
  // Find: the item named `name` (ASCII letters compared without case), or nullptr.
  TPackItem* Find(const String& name);
};

enum TPackStage : uint8_t { psChoosing, psWriting };

// TPackProgress: reported after each item (and once before the first) of each stage.
struct TPackProgress {
  TPackStage Stage = psChoosing;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;  // uncompressed
  int64_t BytesTotal = 0;
};
using TPackProgressCallback = std::function<void(const TPackProgress&)>;

// ListFolder: every file below `folder` as a TPackItem, ordered, methods not chosen yet; checked
// as the top of this file says (EPublishError). A missing folder fails with
// rtl::EDirectoryNotFoundException.
TPackPlan ListFolder(const String& folder, const TPackOptions& options);

// PathBelowFolder: where `path` lies below `folder`, "/" between folders, both taken as the system
// resolves them (links, "..", the letter case on Windows); `path` itself need not exist, its
// folder must. Empty when it lies elsewhere.
String PathBelowFolder(const String& folder, const String& path);

// MatchesGlob: `path` (below the folder, "/" between folders; a folder when `isFolder`) matches
// `glob`: "*" any characters within an element, "?" one character, "**" as a whole element any
// number of elements (none too: "**/*.psd" matches "z.psd", "a/**/b" matches "a/b"); letters
// compared without regard to case as the name checks fold them (zipentry::UpperCaseBmp, so "É"
// matches "é" and "Σ" "σ"). As a publisher writes it on either system: "\" is "/", a leading "./"
// or "/" is dropped (the glob is then matched from the folder's root), and a trailing "/" matches
// folders only. A glob with no "/" but a trailing one is matched against each element of the path
// (so "*.psd" matches at any depth, and "pages/" any folder named pages). Otherwise the whole
// path is matched; what lies below a matched folder is left out with it, as it is not entered.
// Time O(length of glob x length of path) and constant space, whatever the glob.
bool MatchesGlob(const String& glob, const String& path, bool isFolder = false);

// ShownText: `text` for a message on a terminal: its control characters escaped as "\n", "\r",
// "\t" and "\x1B" are, so that a name can neither split a line nor send a terminal commands.
String ShownText(const String& text);

// ChooseMethod: sets item.Method and item.CompressedSize (and the planning fields): deflated when
// that is smaller than the content (which means deflating it once to see), else stored; stored
// whenever `store`. On the calling thread.
void ChooseMethod(TPackItem& item, bool store);
// ChooseMethods: ChooseMethod for every item, reporting progress (stage psChoosing).
void ChooseMethods(TPackPlan& plan, bool store, const TPackProgressCallback& progress = {});

// PlanFolder: ListFolder, then ChooseMethods.
TPackPlan PlanFolder(const String& folder, const TPackOptions& options, const TPackProgressCallback& progress = {});

// WritePlan: adds the items to `archive` in order, with their planned methods and times. A file
// whose content no longer gives the planned method and size fails with EZipException
// zipmsg::kSourceChanged + its path, like one that changes while it is read.
void WritePlan(const TPackPlan& plan, TZipFile& archive, const TPackProgressCallback& progress = {});

// PackFolder: PlanFolder, then WritePlan.
void PackFolder(const String& folder, TZipFile& archive, const TPackOptions& options = {},
                const TPackProgressCallback& progress = {});
