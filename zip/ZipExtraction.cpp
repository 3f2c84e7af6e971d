// One entry's data and its extraction: the local header, the bounded view of the entry's bytes, the
// checked content (exact size, CRC-32), and the file written under the target folder.
#include "zip/ZipExtraction.h"

#include <algorithm>

#include "rtl/Files.h"
#include "zip/ZipCrc32.h"
#include "zip/ZipEntryPath.h"
#include "zip/ZipFormat.h"
#include "zip/ZipRecordIO.h"

namespace azip {

using namespace zipformat;

namespace zipread {
namespace {

// TEntryDataStream: the bytes of `source` from its position when made up to `end`, and no further, so
// that a method's stream cannot read on into the entries that follow. Positions are the source's own.
// Keeps its own count of the position: nothing else moves the source while an entry is read.
class TEntryDataStream : public rtl::TStream {
 public:
  TEntryDataStream(rtl::TStream& source, int64_t start, int64_t end) : source_(source), position_(start), end_(end) {}

  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = source_.Read(buffer, std::clamp<int64_t>(end_ - position_, 0, count));
    position_ += std::max<int64_t>(n, 0);
    return n;
  }
  int64_t Write(const void*, int64_t) override { throw rtl::EWriteError(); }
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
  TEntryStream(std::unique_ptr<TEntryDataStream> view, TZipFile& archive, const TZipHeader& local,
               const TStreamConstructor& makeDecoder)
      : view_(std::move(view)), decoder_(makeDecoder(*view_, archive, local)) {}
  int64_t Read(void* buffer, int64_t count) override { return decoder_->Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override { return decoder_->Write(buffer, count); }
  int64_t Seek(int64_t offset, rtl::TSeekOrigin origin) override { return decoder_->Seek(offset, origin); }
  int64_t GetSize() override { return decoder_->Size(); }

 private:
  std::unique_ptr<TEntryDataStream> view_;
  std::unique_ptr<rtl::TStream> decoder_;
};

// TOpenedEntry: the entry stream and how many bytes of data its range holds in the source.
struct TOpenedEntry {
  std::unique_ptr<rtl::TStream> stream;
  int64_t dataBytes = 0;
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
  source.SetPosition(headerAt);
  // Unchecked reads, as the local header is only a guide: what a short read misses stays zero.
  uint8_t fixed[kLocalHeaderSize] = {};
  source.Read(fixed, kLocalHeaderSize);
  if (zipio::GetU32(fixed) != kLocalHeaderSignature) throw EZipException(zipmsg::kInvalidLocalHeader);
  zipio::TFieldReader fields(fixed + kSignatureSize, kLocalHeaderSize - kSignatureSize);
  zipio::ReadLocalFixed(fields, local);
  // Name and extra field in one read; the source then stands at the entry's data.
  TBytes variable(size_t{local.FileNameLength} + local.ExtraFieldLength, 0);
  if (!variable.empty()) source.Read(variable.data(), static_cast<int64_t>(variable.size()));
  local.ExtraField.assign(variable.begin() + local.FileNameLength, variable.end());
  variable.resize(local.FileNameLength);
  local.FileName = std::move(variable);

  if (((central.Flag | local.Flag) & kFlagEncrypted) != 0)
    throw EZipException(zipmsg::kEncryptedEntry + NameForMessage(archive, central));

  const int64_t dataStart = headerAt + kLocalHeaderSize + local.FileNameLength + local.ExtraFieldLength;
  const int64_t dataEnd = dataStart + central.CompressedSize;
  // Opening saw the ranges without the local extra fields; with them this one may still overlap.
  if (dataEnd - entry.archiveStart > entry.rangeLimit) throw EZipException(zipmsg::kOverlappingEntries);
  const TStreamConstructor& makeDecoder =
      CompressionHandlers()[static_cast<TZipCompression>(central.CompressionMethod & 0xFF)].Value;
  TOpenedEntry opened;
  opened.dataBytes = std::clamp<int64_t>(source.Size() - dataStart, 0, central.CompressedSize);
  opened.stream = std::make_unique<TEntryStream>(std::make_unique<TEntryDataStream>(source, dataStart, dataEnd),
                                                 archive, local, makeDecoder);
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
    if (!IsStored(central_) && data.Read(&more, 1) > 0) throw EZipException(zipmsg::kErrorReading);
    if (crc_ != central_.CRC32)
      throw EZipException(zipmsg::kCrcMismatch + NameForMessage(archive_, central_));
  }

 private:
  const TZipFile& archive_;
  const TZipHeader& central_;
  uint32_t crc_ = 0;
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
  return OpenEntry(archive, source, entry, local).stream;
}

void ReadEntryContent(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry, TBytes& bytes) {
  TZipHeader local;
  const TOpenedEntry opened = OpenEntry(archive, source, entry, local);
  const TZipHeader& central = *entry.central;
  // Data that cannot hold the recorded size fails now rather than after filling an array for it.
  if (central.UncompressedSize > MostContent(central, opened.dataBytes)) throw EZipException(zipmsg::kErrorReading);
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

bool ExtractEntry(TZipFile& archive, rtl::TStream& source, const TEntryLocation& entry, const String& path,
                  bool createSubdirs, std::set<String>& madeFolders, const TCopyControl& control,
                  std::unique_ptr<rtl::TStagedFile>* pendingMove) {
  TZipHeader local;
  const std::unique_ptr<rtl::TStream> data = OpenEntry(archive, source, entry, local).stream;
  const TZipHeader& central = *entry.central;

  const String entryName = DecodeEntryText(archive, central, central.FileName);
  String name = entryName;
  std::replace(name.begin(), name.end(), u'/', rtl::PathDelim);
  const String part = createSubdirs ? name : rtl::ExtractFileName(name);
  if (!zipentry::IsContainedEntryPath(part)) throw EZipException(zipmsg::kUnsafeEntryName + entryName);
  const String target = part.empty() ? path : rtl::PathCombine(path, part);

  // Below `path` nothing may be a link: a folder that is one would take the file elsewhere, a file
  // that is one would have its target overwritten. Folders made here were looked at when made.
  const String folder = createSubdirs ? rtl::ExtractFileDir(target) : String();
  const bool folderKnown = !folder.empty() && madeFolders.count(folder) != 0;
  if (folderKnown ? rtl::IsLink(target) : rtl::PassesThroughLink(path, part))
    throw EZipException(zipmsg::kEntryThroughLink + entryName);
  if (!folder.empty() && !folderKnown) {
    rtl::ForceDirectories(folder);
    madeFolders.insert(folder);
  }
  if (target.empty() || rtl::IsPathDelimiter(target.back())) return true;  // a folder entry

  std::unique_ptr<rtl::TStagedFile> staged;
  std::unique_ptr<rtl::TFileStream> inPlace;
  if (control.staged)
    staged = std::make_unique<rtl::TStagedFile>(target);
  else
    inPlace = std::make_unique<rtl::TFileStream>(target, rtl::fmCreate);
  rtl::TFileStream& file = staged ? staged->Stream() : *inPlace;
  TContentCheck check(archive, central);
  int64_t left = central.UncompressedSize;
  try {
    if (left > 0) {
      const int64_t chunk = std::min(left, std::clamp<int64_t>(control.chunkSize, 1, kCopyChunk));
      const auto buffer = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(chunk));
      while (left > 0) {
        if (control.stopping && control.stopping()) return false;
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

}  // namespace zipread

}  // namespace azip
