// ZipExtraction: one entry's data and its extraction, the steps behind TZipFile's Read and Extract.
// Internal to zip/: applications use AZip.h. An extractor of its own (several readers over one
// archive) calls these with a stream of its own over the archive's bytes.
//
// An entry's data is read only from its own range: from the end of its local header for as many bytes
// as its central header's CompressedSize says, and never past the start of the next entry. Content
// leaves these routines only after its CRC-32 matched the central header's; a mismatch fails with
// EZipException "CRC-32 mismatch in entry: <name>". The streams handed in are not owned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "rtl/StagedFile.h"
#include "rtl/Streams.h"
#include "zip/AZip.h"

namespace azip {

namespace zipread {

// TEntryLocation: what reading one entry needs from its archive.
struct TEntryLocation {
  const TZipHeader* central;  // the entry's central header, owned by the archive
  int64_t archiveStart;       // the stream position at which the archive starts
  int64_t rangeLimit;         // the entry's local range ends at or before this, counted from the archive start
  rtl::TStream* archiveStream;  // the archive's own stream
  int index = -1;               // its place in the archive's list
};

// LocateEntry: entry `index` of `archive`. Needs zmRead or zmReadWrite ("File must be open for
// reading"); an index outside the list fails with "The specified file was not found".
TEntryLocation LocateEntry(const TZipFile& archive, int index);

// OpenEntryData: reads the entry's local header from `source` into `local` (the fields a local
// header lacks set to zero) and returns the method's decompressing stream over the entry's data,
// checked as TZipFile::Read(Index, Stream, LocalHeader) says.
// Fails with "Invalid Zip Local Header signature", "Encrypted entries are not supported: <name>",
// "Zip file entries overlap" (the local header reaches into the next entry), or rtl::EListError
// "Item not found" for a method without a handler.
std::unique_ptr<rtl::TStream> OpenEntryData(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry,
                                            TZipHeader& local);

// ReadEntryContent: the entry's whole content, exactly its central UncompressedSize, into `bytes`
// (sized once). Data that ends sooner or goes on longer fails with "Error reading zip file".
void ReadEntryContent(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry, TBytes& bytes);

// TCopyControl: how ExtractEntry copies the data: up to `chunkSize` bytes at a time (1 MiB at most),
// asking `stopping` (with `stoppingContext`), when set, before each chunk: a plain function, not a
// std::function, whose every kind would bring its own copying code. With `staged`, the file goes through
// rtl::TStagedFile (an existing target is replaced by a rename only once the CRC-32 matched; a new
// one is removed again on failure): a failed or stopped entry leaves its target as it was.
// Without, the target itself is written from its first byte (TZipFile::Extract, and a caller whose
// folder holds nothing to keep).
// With `folderMade`, the entry's folders were made and looked at already (an extractor that makes
// every folder first, in entry order): nothing is made and only the file itself is looked at.
struct TCopyControl {
  int64_t chunkSize = 0x100000;
  bool (*stopping)(void* context) = nullptr;
  void* stoppingContext = nullptr;
  bool staged = false;
  bool folderMade = false;

  bool Stopping() const { return stopping != nullptr && stopping(stoppingContext); }
};

// MakeDecoder: the decompressing stream of `method` over `data` (the entry's bounded data), made by
// the method's registered handler. A method without one fails with rtl::EListError "Item not found".
// A program built with AZIP_READ_ONLY has no registry: Stored and Deflated are built in, the same
// streams as their default handlers.
std::unique_ptr<rtl::TStream> MakeDecoder(TZipCompression method, rtl::TStream& data, TZipFile& archive,
                                          const TZipHeader& local);

// TMadeFolders: the folders an extractor has made (and looked at) so far for one target, asked
// before it makes one again.
class TMadeFolders {
 public:
  virtual bool Contains(const String& folder) const = 0;
  virtual void Add(const String& folder) = 0;

 protected:
  ~TMadeFolders() = default;
};

// TFolderSet: TMadeFolders in one array of names and open addressing over it: a std::set would
// bring the library's tree into the launcher, which has no other.
class TFolderSet final : public TMadeFolders {
 public:
  bool Contains(const String& folder) const override;
  void Add(const String& folder) override;

 private:
  size_t Slot(const String& folder) const;  // where `folder` is, or the free slot where it would go

  std::vector<String> folders_;
  std::vector<int> slots_;  // indexes into folders_, -1 for a free slot; empty until the first Add
};

// ExtractEntry: writes the entry under `path` as TZipFile::Extract does. Refuses, before anything is
// written, a name that leads outside `path` and one that passes through a link below it. `madeFolders`
// remembers the folders made (and checked) so far for one target; pass the same one for every entry
// of one extraction (threads extracting at once each keep their own: making a folder is race-free).
// Returns true once the entry is written, false when `control.stopping` ended the copy (in place the
// file is left cut short, unchecked; staged nothing is left). Staged, with `pendingMove` given, the
// checked file is handed back closed and not yet moved: the caller commits it (or drops it, which
// removes it); a folder entry hands back nothing.
bool ExtractEntry(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry, const String& path,
                  bool createSubdirs, TMadeFolders& madeFolders, const TCopyControl& control = {},
                  std::unique_ptr<rtl::TStagedFile>* pendingMove = nullptr);

// NoteEntry: notes on `error` where it failed (rtl::Exception), what it has not noted yet: the
// archive's file name, and entry `index` with its name when the index is one of the list, else the
// name `asked` when one is given (a name no entry has).
void NoteEntry(rtl::Exception& error, const TZipFile& archive, int index, const String* asked = nullptr);

// Noted: `action`'s result; what it throws leaves with where it failed noted (NoteEntry).
template <typename Action>
decltype(auto) Noted(const TZipFile& archive, int index, const Action& action, const String* asked = nullptr) {
  try {
    return action();
  } catch (rtl::Exception& e) {
    NoteEntry(e, archive, index, asked);
    throw;
  }
}

}  // namespace zipread

}  // namespace azip
