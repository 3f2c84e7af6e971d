#include "publish/FolderPacker.h"

#include <zlib.h>

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"

namespace {

// Record sizes before the name: local header, central header, end record (without comment).
constexpr int64_t kLocalHeaderSize = 30;
constexpr int64_t kCentralHeaderSize = 46;
constexpr int64_t kEndRecordSize = 22;
constexpr int64_t kChunk = 0x40000;
// The archive writer's deflate: raw (no zlib header), default level and memory.
constexpr int kRawDeflateWindowBits = -15;
constexpr int kDeflateMemLevel = 8;

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
bool SameName(const String& a, const String& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

int64_t NameLength(const String& name) { return static_cast<int64_t>(rtl::Utf8Encode(name).size()); }

// TDeflateCounter: how many bytes raw deflate makes of a content, the output thrown away.
class TDeflateCounter {
 public:
  TDeflateCounter() {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
      throw rtl::Exception(u"Cannot start the deflate compressor");
  }
  ~TDeflateCounter() { deflateEnd(&z_); }
  TDeflateCounter(const TDeflateCounter&) = delete;
  TDeflateCounter& operator=(const TDeflateCounter&) = delete;

  void Feed(const uint8_t* data, size_t size, bool last) {
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    int status;
    do {
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      status = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      count_ += static_cast<int64_t>(sizeof out_ - z_.avail_out);
    } while (z_.avail_out == 0 || (last && status != Z_STREAM_END));
  }
  int64_t Count() const { return count_; }

 private:
  z_stream z_{};
  uint8_t out_[kChunk];
  int64_t count_ = 0;
};

int64_t DeflatedSize(TPackItem& item) {
  TDeflateCounter counter;
  if (item.InMemory) {
    counter.Feed(item.Content.data(), item.Content.size(), true);
    return counter.Count();
  }
  rtl::TFileStream file(item.SourcePath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  TBytes buffer(kChunk);
  for (int64_t left = item.Size; left > 0;) {
    const int64_t n = std::min(left, kChunk);
    file.ReadBuffer(buffer.data(), n);
    left -= n;
    counter.Feed(buffer.data(), static_cast<size_t>(n), left == 0);
  }
  return counter.Count();
}

void Report(const TPackProgressCallback& progress, TPackStage stage, const TPackPlan& plan, int64_t files, int64_t bytes) {
  if (progress) progress({stage, files, static_cast<int64_t>(plan.Items.size()), bytes, plan.TotalSize()});
}

}  // namespace

int64_t TPackPlan::ArchiveSize() const {
  int64_t size = kEndRecordSize;
  for (const TPackItem& item : Items) size += kLocalHeaderSize + kCentralHeaderSize + 2 * NameLength(item.Name) + item.CompressedSize;
  return size;
}

int64_t TPackPlan::TotalSize() const {
  int64_t size = 0;
  for (const TPackItem& item : Items) size += item.Size;
  return size;
}

TPackItem* TPackPlan::Find(const String& name) {
  for (TPackItem& item : Items)
    if (SameName(item.Name, name)) return &item;
  return nullptr;
}

void ChooseMethod(TPackItem& item, bool store) {
  if (item.InMemory) item.Size = static_cast<int64_t>(item.Content.size());
  item.Method = zcStored;
  item.CompressedSize = item.Size;
  if (store || item.Size == 0) return;
  const int64_t deflated = DeflatedSize(item);
  if (deflated < item.Size) {
    item.Method = zcDeflate;
    item.CompressedSize = deflated;
  }
}

TPackPlan ListFolder(const String& folder, const TPackOptions& options) {
  TPackPlan plan;
  const String prefix = rtl::IncludeTrailingPathDelimiter(folder);
  for (const String& file : rtl::ListFilesRecursive(folder)) {
    TPackItem item;
    item.SourcePath = file;
    item.Name = file.substr(prefix.size());
    std::replace_if(item.Name.begin(), item.Name.end(), rtl::IsPathDelimiter, u'/');
    rtl::TFileStream stream(file, rtl::fmOpenRead | rtl::fmShareDenyWrite);
    item.Size = stream.Size();
    plan.Items.push_back(std::move(item));
  }
  const auto rank = [&options](const TPackItem& item) {
    for (size_t i = 0; i < options.FirstNames.size(); ++i)
      if (SameName(item.Name, options.FirstNames[i])) return i;
    return options.FirstNames.size();
  };
  std::stable_sort(plan.Items.begin(), plan.Items.end(), [&rank](const TPackItem& a, const TPackItem& b) {
    const size_t ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a.Name < b.Name;
  });
  return plan;
}

void ChooseMethods(TPackPlan& plan, bool store, const TPackProgressCallback& progress) {
  int64_t bytes = 0;
  Report(progress, psChoosing, plan, 0, 0);
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    ChooseMethod(plan.Items[i], store);
    bytes += plan.Items[i].Size;
    Report(progress, psChoosing, plan, static_cast<int64_t>(i + 1), bytes);
  }
}

TPackPlan PlanFolder(const String& folder, const TPackOptions& options, const TPackProgressCallback& progress) {
  TPackPlan plan = ListFolder(folder, options);
  ChooseMethods(plan, options.Store, progress);
  return plan;
}

void WritePlan(const TPackPlan& plan, TZipFile& archive, const TPackProgressCallback& progress) {
  int64_t bytes = 0;
  Report(progress, psWriting, plan, 0, 0);
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    const TPackItem& item = plan.Items[i];
    if (item.InMemory)
      archive.Add(item.Content, item.Name, item.Method);
    else
      archive.Add(item.SourcePath, item.Name, item.Method);
    bytes += item.Size;
    Report(progress, psWriting, plan, static_cast<int64_t>(i + 1), bytes);
  }
}

void PackFolder(const String& folder, TZipFile& archive, const TPackOptions& options, const TPackProgressCallback& progress) {
  WritePlan(PlanFolder(folder, options, progress), archive, progress);
}
