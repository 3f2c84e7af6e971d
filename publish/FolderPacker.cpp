#include "publish/FolderPacker.h"

#include <algorithm>

#include "rtl/Exceptions.h"
#include "rtl/Files.h"
#include "zip/ZipParallelDeflate.h"

namespace {

// Record sizes before the name: local header, central header, end record (without comment).
constexpr int64_t kLocalHeaderSize = 30;
constexpr int64_t kCentralHeaderSize = 46;
constexpr int64_t kEndRecordSize = 22;

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
bool SameName(const String& a, const String& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

int64_t NameLength(const String& name) { return static_cast<int64_t>(rtl::Utf8Encode(name).size()); }

void Report(const TPackProgressCallback& progress, TPackStage stage, const TPackPlan& plan, int64_t files, int64_t bytes) {
  if (progress) progress({stage, files, static_cast<int64_t>(plan.Items.size()), bytes, plan.TotalSize()});
}

// The source the deflater reads for an item: its file, or its content with the time of planning.
TDeflateSource SourceOf(const TPackItem& item, TZipCompression method) {
  TDeflateSource source;
  source.EntryName = item.Name;
  source.Method = method;
  if (item.InMemory) {
    source.Content = std::make_shared<TBytes>(item.Content);
    source.Modified = item.Modified;
  } else {
    source.Path = item.SourcePath;
    source.Size = item.Size;
  }
  return source;
}

// Plan: deflates `items` to learn their methods and sizes, keeping what fits the budget.
void Plan(const std::vector<TPackItem*>& items, int threads, const std::function<void(size_t)>& done) {
  std::vector<TDeflateSource> sources;
  sources.reserve(items.size());
  for (TPackItem* item : items) {
    if (item->InMemory) {
      item->Size = static_cast<int64_t>(item->Content.size());
      item->Modified = rtl::NowDos();
    }
    sources.push_back(SourceOf(*item, zcDeflate));
  }
  TParallelDeflateOptions options;
  options.Threads = threads;
  TDeflateFeed feed(sources, options);
  int64_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    TPackItem& item = *items[i];
    item.Modified = feed.Begin();
    // Only an entry of one block comes in one part; its bytes are kept while the budget lasts.
    std::shared_ptr<TBytes> encoded;
    TDeflatedPart part;
    for (int parts = 0; feed.Next(part); ++parts) {
      if (parts == 0 && item.Size <= kDeflateBlock && kept + static_cast<int64_t>(part.Size) <= kKeptEncodedBudget)
        encoded = std::make_shared<TBytes>(part.Data, part.Data + part.Size);
      else
        encoded.reset();
    }
    const TDeflatedEntry entry = feed.End();
    item.Method = entry.Method;
    item.CompressedSize = entry.CompressedSize;
    item.CRC32 = entry.CRC32;
    item.Encoded.reset();
    if (encoded && entry.Method == zcDeflate) {
      kept += static_cast<int64_t>(encoded->size());
      item.Encoded = std::move(encoded);
    }
    if (done) done(i);
  }
}

void PlanStored(TPackItem& item) {
  if (item.InMemory) item.Size = static_cast<int64_t>(item.Content.size());
  item.Method = zcStored;
  item.CompressedSize = item.Size;
  item.Encoded.reset();
  if (item.InMemory) item.Modified = rtl::NowDos();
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
  if (store) {
    PlanStored(item);
    return;
  }
  Plan({&item}, 1, {});
}

TPackPlan ListFolder(const String& folder, const TPackOptions& options) {
  TPackPlan plan;
  plan.Threads = options.Threads;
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
  if (store) {
    for (size_t i = 0; i < plan.Items.size(); ++i) {
      PlanStored(plan.Items[i]);
      bytes += plan.Items[i].Size;
      Report(progress, psChoosing, plan, static_cast<int64_t>(i + 1), bytes);
    }
    return;
  }
  std::vector<TPackItem*> items;
  for (TPackItem& item : plan.Items) items.push_back(&item);
  Plan(items, plan.Threads, [&](size_t i) {
    bytes += plan.Items[i].Size;
    Report(progress, psChoosing, plan, static_cast<int64_t>(i + 1), bytes);
  });
}

TPackPlan PlanFolder(const String& folder, const TPackOptions& options, const TPackProgressCallback& progress) {
  TPackPlan plan = ListFolder(folder, options);
  ChooseMethods(plan, options.Store, progress);
  return plan;
}

void WritePlan(const TPackPlan& plan, TZipFile& archive, const TPackProgressCallback& progress) {
  std::vector<TDeflateSource> sources;
  sources.reserve(plan.Items.size());
  for (const TPackItem& item : plan.Items) {
    TDeflateSource source = SourceOf(item, item.Method);
    source.Modified = item.Modified;
    if (item.Encoded) {
      source.Encoded = item.Encoded;
      source.Size = item.Size;
      source.CRC32 = item.CRC32;
    }
    sources.push_back(std::move(source));
  }
  TParallelDeflateOptions options;
  options.Threads = plan.Threads;
  if (progress) {
    options.Progress = [&](const TDeflateProgress& p) {
      progress({psWriting, p.EntriesDone, p.EntriesTotal, p.BytesDone, p.BytesTotal});
    };
  }
  const int first = archive.FileCount();
  AddParallel(archive, sources, options);
  // The archive's size was told before it was written: an entry that came out otherwise is an error.
  for (size_t i = 0; i < plan.Items.size(); ++i) {
    const TPackItem& item = plan.Items[i];
    const TZipHeader header = archive.GetFileInfo(first + static_cast<int>(i));
    if (header.CompressionMethod != item.Method || header.CompressedSize != item.CompressedSize ||
        header.UncompressedSize != item.Size)
      throw EZipException(zipmsg::kSourceChanged + (item.InMemory ? item.Name : item.SourcePath));
  }
}

void PackFolder(const String& folder, TZipFile& archive, const TPackOptions& options, const TPackProgressCallback& progress) {
  WritePlan(PlanFolder(folder, options, progress), archive, progress);
}
