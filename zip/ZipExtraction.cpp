// One entry's data and its extraction: the local header, the bounded view of the entry's bytes, the
// checked content (exact size, CRC-32), and the file written under the target folder.
#include "zip/ZipExtraction.h"

#include <algorithm>
#include <functional>

#include "rtl/Files.h"
#include "zip/ZipCrc32.h"
#include "zip/ZipEntryPath.h"
#include "zip/ZipErrors.h"
#include "zip/ZipFormat.h"
#include "zip/ZipRecordIO.h"

namespace azip {

using namespace zipformat;

namespace zipread {
namespace {

// TEntryDataStream: the bytes of `source` from its position when made up to `end`, and no further, so
// that a method's stream cannot read on into the entries that follow. Positions are the source's own.
// Keeps its own position and reads at it (ReadAt), so a file source takes one system call a read.
class TEntryDataStream : public rtl::TStream {
 public:
  TEntryDataStream(rtl::TStream& source, int64_t start, int64_t end) : source_(source), position_(start), end_(end) {}

  int64_t Read(void* buffer, int64_t count) override {
    const int64_t wanted = std::clamp<int64_t>(end_ - position_, 0, count);
    if (wanted == 0) return 0;
    const int64_t n = source_.ReadAt(position_, buffer, wanted);
    position_ += std::max<int64_t>(n, 0);
    return n;
  }
  int64_t Write(const void*, int64_t) override { ziperrors::ThrowWriteError(); }
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override {
    if (offset == 0 && origin == rtl::TSeekOrigin::soCurrent) return position_;
    const int64_t base = origin == rtl::TSeekOrigin::soBeginning ? 0
                         : origin == rtl::TSeekOrigin::soCurrent ? position_
                                                                 : end_;
    position_ = source_.Seek(base + offset, rtl::TSeekOrigin::soBeginning);
    return position_;
  }
  int64_t GetSize() override { return end_; }

 private:
  rtl::TStream& source_;
  int64_t position_;
  int64_t end_;
};

// TEntryStream: the method's stream together with the bounded view it reads from.
class TEntryStream : public rtl::TStream {
 public:
  TEntryStream(std::unique_ptr<TEntryDataStream> view, TZipFile& archive, const TZipHeader& local, TZipCompression method)
      : view_(std::move(view)), decoder_(MakeDecoder(method, *view_, archive, local)) {}
  int64_t Read(void* buffer, int64_t count) override { return decoder_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return decoder_->Write(buffer, count); }
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override { return decoder_->Seek(offset, origin); }
  int64_t GetSize() override { return decoder_->Size(); }

 private:
  std::unique_ptr<TEntryDataStream> view_;
  std::unique_ptr<rtl::TStream> decoder_;
};

// TOpenedEntry: the entry stream and where its data starts in the source.
struct TOpenedEntry {
  std::unique_ptr<rtl::TStream> stream;
  int64_t dataStart = 0;
};

// NameForMessage: the entry's name as a message can always show it, even when it does not decode.
String NameForMessage(const TZipFile& archive, const TZipHeader& central) {
  try {
    return DecodeEntryText(archive, central, central.FileName);
  } catch (const rtl::EEncodingError&) {
    return rtl::Cp437Decode(central.FileName);
  }
}

bool IsStored(const TZipHeader& central) { return (central.CompressionMethod & 0xFF) == zcStored; }

TOpenedEntry OpenEntry(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry, TZipHeader& local) {
  const TZipHeader& central = *entry.central;
  local.MadeByVersion = 0;
  local.FileCommentLength = 0;
  local.DiskNumberStart = 0;
  local.InternalAttributes = 0;
  local.ExternalAttributes = 0;
  local.LocalHeaderOffset = 0;
  local.FileComment.clear();

  const int64_t headerAt = entry.archiveStart + central.LocalHeaderOffset;
  // Unchecked reads, as the local header is only a guide: what a short read misses stays zero. The
  // local name and extra field are mostly as long as the central ones: one read takes all three,
  // and a second one only what a longer local header holds beyond it.
  TBytes header(kLocalHeaderSize + size_t{central.FileNameLength} + central.ExtraFieldLength, 0);
  const int64_t got = std::max<int64_t>(0, source.ReadAt(headerAt, header.data(), static_cast<int64_t>(header.size())));
  if (zipio::GetU32(header.data()) != kLocalHeaderSignature) ziperrors::ThrowZipError(zipmsg::kInvalidLocalHeader);
  zipio::TFieldReader fields(header.data() + kSignatureSize, kLocalHeaderSize - kSignatureSize);
  zipio::ReadLocalFixed(fields, local);
  const size_t variableSize = size_t{local.FileNameLength} + local.ExtraFieldLength;
  const size_t read = header.size();
  if (kLocalHeaderSize + variableSize > read) {
    header.resize(kLocalHeaderSize + variableSize, 0);
    if (got == static_cast<int64_t>(read))
      source.ReadAt(headerAt + static_cast<int64_t>(read), header.data() + read, static_cast<int64_t>(header.size() - read));
  }
  const auto nameAt = header.begin() + kLocalHeaderSize;
  local.FileName.assign(nameAt, nameAt + local.FileNameLength);
  local.ExtraField.assign(nameAt + local.FileNameLength, nameAt + static_cast<std::ptrdiff_t>(variableSize));

  if (((central.Flag | local.Flag) & kFlagEncrypted) != 0)
    ziperrors::ThrowZipError(zipmsg::kEncryptedEntry, NameForMessage(archive, central));

  const int64_t dataStart = headerAt + kLocalHeaderSize + local.FileNameLength + local.ExtraFieldLength;
  const int64_t dataEnd = dataStart + central.CompressedSize;
  // Opening saw the ranges without the local extra fields; with them this one may still overlap.
  if (dataEnd - entry.archiveStart > entry.rangeLimit) ziperrors::ThrowZipError(zipmsg::kOverlappingEntries);
  TOpenedEntry opened;
  opened.dataStart = dataStart;
  opened.stream = std::make_unique<TEntryStream>(std::make_unique<TEntryDataStream>(source, dataStart, dataEnd),
                                                 archive, local,
                                                 static_cast<TZipCompression>(central.CompressionMethod & 0xFF));
  return opened;
}

// TContentCheck: the CRC-32 of the content as it passes, and the checks at its end.
class TContentCheck {
 public:
  TContentCheck(const TZipFile& archive, const TZipHeader& central) : archive_(archive), central_(central) {}

  void Add(const uint8_t* data, int64_t count) { crc_ = zipcrc::Crc32(crc_, data, static_cast<size_t>(count)); }

  // Finish: after exactly the recorded size, the data must end (a stored entry has no end of its
  // own to look for) and its CRC-32 must be the recorded one.
  void Finish(rtl::TStream& data) const {
    uint8_t more;
    if (!IsStored(central_) && data.Read(&more, 1) > 0) ziperrors::ThrowZipError(zipmsg::kErrorReading);
    if (crc_ != central_.CRC32)
      ziperrors::ThrowZipError(zipmsg::kCrcMismatch, NameForMessage(archive_, central_));
  }

 private:
  const TZipFile& archive_;
  const TZipHeader& central_;
  uint32_t crc_ = 0;
};

// TCheckedEntryStream: the entry stream as TZipFile::Read hands it out. The read that brings the
// content to its central UncompressedSize checks it as TContentCheck does; a read that finds the data
// ended sooner, or that gives bytes beyond that size, fails with "Error reading zip file". A move of
// the position ends the checking: what is read after it is not the content in order. What a read
// throws leaves with the archive and the entry noted.
class TCheckedEntryStream : public rtl::TStream {
 public:
  TCheckedEntryStream(std::unique_ptr<rtl::TStream> data, const TZipFile& archive, const TEntryLocation& entry)
      : data_(std::move(data)), archive_(archive), index_(entry.index), central_(*entry.central),
        check_(archive, central_), size_(central_.UncompressedSize) {}

  int64_t Read(void* buffer, int64_t count) override {
    try {
      return CheckedRead(buffer, count);
    } catch (rtl::Exception& e) {
      NoteEntry(e, archive_, index_);
      throw;
    }
  }
  int64_t Write(const void* buffer, int64_t count) override { return data_->Write(buffer, count); }
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override {
    if (offset != 0 || origin != rtl::TSeekOrigin::soCurrent) checking_ = false;
    return data_->Seek(offset, origin);
  }
  int64_t GetSize() override { return data_->Size(); }

 private:
  int64_t CheckedRead(void* buffer, int64_t count) {
    const int64_t n = data_->Read(buffer, count);
    if (!checking_ || count <= 0) return n;
    if (n > size_ - done_) ziperrors::ThrowZipError(zipmsg::kErrorReading);
    if (n > 0) {
      check_.Add(static_cast<const uint8_t*>(buffer), n);
      done_ += n;
    } else if (done_ < size_) {
      ziperrors::ThrowZipError(zipmsg::kErrorReading);
    }
    if (done_ == size_ && !checked_) {
      checked_ = true;
      check_.Finish(*data_);
    }
    return n;
  }

  std::unique_ptr<rtl::TStream> data_;
  const TZipFile& archive_;
  int index_;
  const TZipHeader central_;  // a copy: the archive's list may grow while the stream lives
  TContentCheck check_;
  int64_t size_;
  int64_t done_ = 0;
  bool checking_ = true;
  bool checked_ = false;
};

// MostContent: the most content `dataBytes` bytes of the entry's data can give: their own number when
// stored, deflate's largest expansion when deflated; a registered method's is not known.
uint64_t MostContent(const TZipHeader& central, int64_t dataBytes) {
  switch (central.CompressionMethod & 0xFF) {
    case zcStored: return static_cast<uint64_t>(dataBytes);
    case zcDeflate: return static_cast<uint64_t>(dataBytes) * kMaxDeflateRatio + 0x10000;
    default: return UINT64_MAX;
  }
}

}  // namespace

std::unique_ptr<rtl::TStream> OpenEntryData(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry,
                                            TZipHeader& local) {
  return std::make_unique<TCheckedEntryStream>(OpenEntry(archive, source, entry, local).stream, archive, entry);
}

void ReadEntryContent(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry, TBytes& bytes) {
  TZipHeader local;
  const TOpenedEntry opened = OpenEntry(archive, source, entry, local);
  const TZipHeader& central = *entry.central;
  // Data that cannot hold the recorded size fails now rather than after filling an array for it.
  const int64_t dataBytes = std::clamp<int64_t>(source.Size() - opened.dataStart, 0, central.CompressedSize);
  if (central.UncompressedSize > MostContent(central, dataBytes)) ziperrors::ThrowZipError(zipmsg::kErrorReading);
  bytes.resize(central.UncompressedSize);
  TContentCheck check(archive, central);
  for (size_t done = 0; done < bytes.size();) {
    const auto n = static_cast<int64_t>(std::min<size_t>(bytes.size() - done, kCopyChunk));
    ReadExact(*opened.stream, bytes.data() + done, n);
    check.Add(bytes.data() + done, n);
    done += static_cast<size_t>(n);
  }
  check.Finish(*opened.stream);
}

static bool ExtractEntryUnnoted(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry,
                                const String& path, bool createSubdirs, TMadeFolders& madeFolders,
                                const TCopyControl& control, std::unique_ptr<rtl::TStagedFile>* pendingMove) {
  TZipHeader local;
  const std::unique_ptr<rtl::TStream> data = OpenEntry(archive, source, entry, local).stream;
  const TZipHeader& central = *entry.central;

  const String entryName = DecodeEntryText(archive, central, central.FileName);
  String name = entryName;
  std::replace(name.begin(), name.end(), u'/', rtl::PathDelim);
  const String part = createSubdirs ? name : rtl::ExtractFileName(name);
  if (!zipentry::IsContainedEntryPath(part)) ziperrors::ThrowZipError(zipmsg::kUnsafeEntryName, entryName);
  const String target = part.empty() ? path : rtl::PathCombine(path, part);

  // Below `path` nothing may be a link: a folder that is one would take the file elsewhere, a file
  // that is one would have its target overwritten. Folders made here were looked at when made, and
  // so were those of an extractor that made them first (folderMade); then only the file is left,
  // which a staged write tells from its exclusive creation.
  const String folder = createSubdirs ? rtl::ExtractFileDir(target) : String();
  const bool folderKnown = (createSubdirs && control.folderMade) || (!folder.empty() && madeFolders.Contains(folder));
  const bool folderEntry = target.empty() || rtl::IsPathDelimiter(target.back());
  if (folderKnown ? !control.staged && !folderEntry && rtl::IsLink(target) : rtl::PassesThroughLink(path, part))
    ziperrors::ThrowZipError(zipmsg::kEntryThroughLink, entryName);
  if (!folder.empty() && !folderKnown) {
    rtl::ForceDirectories(folder);
    madeFolders.Add(folder);
  }
  if (folderEntry) return true;

  std::unique_ptr<rtl::TStagedFile> staged;
  std::unique_ptr<rtl::TFileStream> inPlace;
  if (control.staged) {
    staged = rtl::TStagedFile::UnlessLink(target);
    if (!staged) ziperrors::ThrowZipError(zipmsg::kEntryThroughLink, entryName);
  } else {
    inPlace = std::make_unique<rtl::TFileStream>(target, rtl::fmCreate);
  }
  rtl::TFileStream& file = staged ? staged->Stream() : *inPlace;
  TContentCheck check(archive, central);
  int64_t left = central.UncompressedSize;
  try {
    if (left > 0) {
      const int64_t chunk = std::min(left, std::clamp<int64_t>(control.chunkSize, 1, kCopyChunk));
      const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunk));
      while (left > 0) {
        if (control.Stopping()) return false;
        const int64_t n = std::min(left, chunk);
        data->ReadBuffer(buffer.get(), n);
        check.Add(buffer.get(), n);
        file.WriteBuffer(buffer.get(), n);
        left -= n;
      }
    }
  } catch (const rtl::EWriteError& e) {
    if (staged) throw rtl::EWriteError(staged->ForTarget(e.Message()));
    throw;
  }
  check.Finish(*data);
  if (!staged) return true;
  if (pendingMove != nullptr) {
    staged->Close();
    *pendingMove = std::move(staged);
  } else {
    staged->Commit();
  }
  return true;
}

bool ExtractEntry(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry, const String& path,
                  bool createSubdirs, TMadeFolders& madeFolders, const TCopyControl& control,
                  std::unique_ptr<rtl::TStagedFile>* pendingMove) {
  try {
    return ExtractEntryUnnoted(archive, source, entry, path, createSubdirs, madeFolders, control, pendingMove);
  } catch (rtl::Exception& e) {
    NoteEntry(e, archive, entry.index);
    throw;
  }
}

size_t TFolderSet::Slot(const String& folder) const {
  const size_t mask = slots_.size() - 1;
  size_t at = std::hash<String>{}(folder) & mask;
  while (slots_[at] >= 0 && folders_[static_cast<size_t>(slots_[at])] != folder) at = (at + 1) & mask;
  return at;
}

bool TFolderSet::Contains(const String& folder) const { return !slots_.empty() && slots_[Slot(folder)] >= 0; }

void TFolderSet::Add(const String& folder) {
  if (Contains(folder)) return;
  folders_.push_back(folder);
  if (folders_.size() * 2 > slots_.size()) {
    // At most half full: rebuilt twice as large, every name placed again.
    slots_.assign(std::max<size_t>(16, slots_.size() * 2), -1);
    for (size_t i = 0; i < folders_.size(); ++i) slots_[Slot(folders_[i])] = static_cast<int>(i);
  } else {
    slots_[Slot(folder)] = static_cast<int>(folders_.size() - 1);
  }
}

void NoteEntry(rtl::Exception& error, const TZipFile& archive, int index, const String* asked) {
  if (error.ArchiveName().empty()) error.SetArchiveName(archive.ArchiveFileName());
  if (error.EntryIndex() >= 0 || !error.EntryName().empty()) return;
  if (archive.Mode() != zmClosed && index >= 0 && index < archive.FileCount()) {
    error.SetEntry(index, NameForMessage(archive, archive.GetFileInfo(index)));
  } else if (asked != nullptr) {
    error.SetEntry(-1, *asked);
  }
}

}  // namespace zipread

}  // namespace azip
