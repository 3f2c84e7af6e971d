// The parallel extractor: entries whose targets are one file are grouped first; worker threads take
// the groups in entry order from a shared counter and move the files of the checked prefix into
// place in entry order; the calling thread reports progress over it and settles the outcome.
#include "zip/ZipParallelExtract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <numeric>
#include <set>
#include <string_view>
#include <vector>

#include "rtl/Threads.h"
#include "zip/ZipEntryNames.h"
#include "zip/ZipExtraction.h"

namespace azip {

namespace {

constexpr int64_t kMinChunk = 0x4000;
constexpr int64_t kMaxChunk = 0x100000;

// Checked: written and its CRC-32 matched, not yet in place; Written: in place.
enum class TEntryState : uint8_t { Pending, Checked, Written, Failed, Stopped };

// Small files come out faster on two threads than on many: their time goes into adding them to
// their folder, which the system does one file at a time, and more threads only queue for it (20,000
// files of 1 KB: 0.63 s on 2 threads, 0.72 on 1, 0.83 on 15).
constexpr int64_t kBytesPerAutomaticThread = 4096;

int ThreadCount(int asked, int entries) {
  int threads = asked > 0 ? asked : rtl::ProcessorCount();
  threads = std::clamp(threads, 1, kMaxExtractThreads);
  return std::max(1, std::min(threads, entries));
}

int64_t ChunkSize(int64_t budget, int threads) { return std::clamp(budget / threads, kMinChunk, kMaxChunk); }

// TEntryGroups: the entries in the order the threads take them, group by group: a group's entries in
// entry order, the groups in the order of their first entries.
struct TEntryGroups {
  std::vector<int> entries;
  std::vector<int> begins;  // group g is entries[begins[g]] to entries[begins[g + 1] - 1]
  // deferred[g]: group g's entries are committed in entry order with the others, once every entry
  // before each is checked (a lone entry, or file entries of one target, each staged apart); else
  // its thread commits them as it goes ("d" then "d/x": the second needs the first in place).
  std::vector<bool> deferred;
};

int FindRoot(std::vector<int>& parent, int i) {
  while (parent[static_cast<size_t>(i)] != i) {
    parent[static_cast<size_t>(i)] = parent[static_cast<size_t>(parent[static_cast<size_t>(i)])];
    i = parent[static_cast<size_t>(i)];
  }
  return i;
}

void Join(std::vector<int>& parent, int a, int b) {
  a = FindRoot(parent, a);
  b = FindRoot(parent, b);
  if (a != b) parent[static_cast<size_t>(std::max(a, b))] = std::min(a, b);
}

// GroupEntries: one group for the entries whose targets are one file on this host (their names
// folded as the host folds them, zipentry::TargetNameKey), and with them any entry below a file
// entry's name ("d" and "d/x"), whose outcome depends on which comes first. One thread writes a
// group in entry order, so the last entry of a name wins and "d" then "d/x" fails as on one thread.
// A hash table of the folded names: linear in their total length.
// TKeyTable: the folded names, each with its first entry and whether any entry of it is a file; open
// addressing over one array, since a table of nodes spends its time in cache misses at 65,535 names.
class TKeyTable {
 public:
  struct TSlot {
    uint64_t hash = 0;
    int first = -1;  // -1: empty
    bool file = false;
  };

  TKeyTable(const std::vector<String>& keys) : keys_(keys) {
    size_t size = 16;
    while (size < keys.size() * 2) size *= 2;
    slots_.resize(size);
  }

  // Find: the slot of `key`, or the empty one where it would go.
  TSlot& Find(std::u16string_view key, uint64_t hash) {
    for (size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      TSlot& slot = slots_[at];
      if (slot.first < 0 || (slot.hash == hash && keys_[static_cast<size_t>(slot.first)] == key)) return slot;
    }
  }

 private:
  const std::vector<String>& keys_;
  std::vector<TSlot> slots_;
};

uint64_t HashOf(std::u16string_view key) { return std::hash<std::u16string_view>{}(key); }

TEntryGroups GroupEntries(const TZipFile& archive) {
  const int count = archive.FileCount();
  std::vector<String> keys(static_cast<size_t>(count));
  std::vector<bool> isFile(static_cast<size_t>(count));
  std::vector<int> parent(static_cast<size_t>(count));
  std::iota(parent.begin(), parent.end(), 0);
  TKeyTable table(keys);
  for (int i = 0; i < count; ++i) {
    const TZipHeader& header = *zipread::LocateEntry(archive, i).central;
    String name;
    try {
      name = DecodeEntryText(archive, header, header.FileName);
    } catch (const rtl::EEncodingError&) {
      name = rtl::Cp437Decode(header.FileName);  // the entry fails when it is reached
    }
    const bool file = !name.empty() && name.back() != u'/' && name.back() != u'\\';
    isFile[static_cast<size_t>(i)] = file;
    String& key = keys[static_cast<size_t>(i)];
    key = zipentry::TargetNameKey(name, zipentry::kHostPathRules);
    const uint64_t hash = HashOf(key);
    TKeyTable::TSlot& slot = table.Find(key, hash);
    if (slot.first < 0) {
      slot = {hash, i, file};
      continue;
    }
    Join(parent, slot.first, i);
    slot.file = slot.file || file;
  }
  // An entry below a file entry's name goes with it; folder entries do not bind what lies below them.
  for (int i = 0; i < count; ++i) {
    const std::u16string_view key = keys[static_cast<size_t>(i)];
    for (size_t slash = key.find(u'/'); slash != std::u16string_view::npos; slash = key.find(u'/', slash + 1)) {
      const std::u16string_view above = key.substr(0, slash);
      const TKeyTable::TSlot& slot = table.Find(above, HashOf(above));
      if (slot.first >= 0 && slot.file) Join(parent, slot.first, i);
    }
  }
  TEntryGroups groups;
  std::vector<int> groupOf(static_cast<size_t>(count));
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const int root = FindRoot(parent, i);
    if (root == i) {
      groupOf[static_cast<size_t>(i)] = static_cast<int>(sizes.size());
      sizes.push_back(0);
    } else {
      groupOf[static_cast<size_t>(i)] = groupOf[static_cast<size_t>(root)];
    }
    ++sizes[static_cast<size_t>(groupOf[static_cast<size_t>(i)])];
  }
  groups.begins.assign(sizes.size() + 1, 0);
  for (size_t g = 0; g < sizes.size(); ++g) groups.begins[g + 1] = groups.begins[g] + sizes[g];
  std::vector<int> filled(groups.begins.begin(), groups.begins.end() - 1);
  groups.entries.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) groups.entries[static_cast<size_t>(filled[static_cast<size_t>(groupOf[static_cast<size_t>(i)])]++)] = i;
  groups.deferred.assign(sizes.size(), true);
  for (size_t g = 0; g < sizes.size(); ++g) {
    if (sizes[g] == 1) continue;
    const int first = groups.entries[static_cast<size_t>(groups.begins[g])];
    for (int at = groups.begins[g]; at < groups.begins[g + 1]; ++at) {
      const auto i = static_cast<size_t>(groups.entries[static_cast<size_t>(at)]);
      if (!isFile[i] || keys[i] != keys[static_cast<size_t>(first)]) groups.deferred[g] = false;
    }
  }
  return groups;
}

// The one-by-one loop, on the calling thread, through the archive's own stream.
bool ExtractInOrder(TZipFile& archive, const String& path, const TParallelExtractOptions& options, int count) {
  zipread::TCopyControl control;
  control.chunkSize = ChunkSize(options.BufferBudget, 1);
  control.stopping = options.Stopping;
  control.staged = !options.WriteInPlace;
  std::set<String> madeFolders;
  for (int i = 0; i < count; ++i) {
    if (options.Stopping && options.Stopping()) return false;
    if (options.CheckEntry) options.CheckEntry(i);
    const zipread::TEntryLocation entry = zipread::LocateEntry(archive, i);
    if (!zipread::ExtractEntry(archive, *entry.archiveStream, entry, path, true, madeFolders, control)) return false;
    if (options.Progress) options.Progress(i);
  }
  return true;
}

// TParallelRun: the shared state of one extraction on several threads.
//
// An entry of a deferred group (TEntryGroups) is written and left uncommitted; it is committed
// (moved into place) once every entry before it is checked, in entry order, by one thread at a time
// (CommitQueued), so that a failure leaves every file after it as one thread leaves it; what is not
// committed is removed. The entries of other groups are committed by their thread as it goes, since
// the next entry of the group may depend on the file being there.
class TParallelRun {
 public:
  TParallelRun(TZipFile& archive, const String& path, const TParallelExtractOptions& options, TEntryGroups groups,
               int threads)
      : archive_(archive), path_(path), options_(options), groups_(std::move(groups)),
        count_(static_cast<int>(groups_.entries.size())), states_(static_cast<size_t>(count_)),
        pendingMoves_(static_cast<size_t>(count_)), chunk_(ChunkSize(options.BufferBudget, threads)) {}

  // Run: extracts with one thread per source (nullptr: the archive's own stream), then settles.
  // Files not moved into place by then are removed with the run.
  bool Run(const std::vector<rtl::TStream*>& sources) {
    {
      // The threads end before anything here is left, also when Progress throws or a thread cannot
      // be started. Stopping them all is sound here: every entry before the one that settles the
      // outcome is written by now.
      struct TJoinAll {
        TParallelRun& run;
        std::vector<std::unique_ptr<rtl::TThread>> threads;
        ~TJoinAll() {
          run.StopAll();
          for (auto& t : threads) t->Join();
        }
      } workers{*this, {}};
      workers.threads.reserve(sources.size());
      for (rtl::TStream* source : sources) {
        {
          const rtl::TLock hold(lock_);
          ++running_;
        }
        try {
          workers.threads.push_back(std::make_unique<rtl::TThread>([this, source] { Work(source); }));
        } catch (...) {
          EndWorker();
          throw;
        }
      }
      ReportProgress();
    }
    // Every thread has ended: the first entry not written decides.
    const auto first = std::find_if(states_.begin(), states_.end(), [](TEntryState s) { return s != TEntryState::Written; });
    if (first == states_.end()) return true;
    if (*first == TEntryState::Failed) std::rethrow_exception(failure_);
    return false;
  }

 private:
  // Work: takes the next group in order until none is left or the run halts, and writes its entries
  // in order. Groups whose first entry comes before a failed one are still taken: one thread would
  // have written them. Each thread keeps its own record of the folders it made: making one another
  // thread made already changes nothing.
  void Work(rtl::TStream* source) {
    zipread::TCopyControl control;
    control.chunkSize = chunk_;
    control.staged = !options_.WriteInPlace;
    std::set<String> madeFolders;
    for (;;) {
      int group;
      {
        const rtl::TLock hold(lock_);
        if (stopped_.load() || next_ + 1 == static_cast<int>(groups_.begins.size())) break;
        group = next_;
        if (GroupEntry(group, 0) > firstFailed_.load()) break;
        ++next_;
      }
      const int size = groups_.begins[static_cast<size_t>(group) + 1] - groups_.begins[static_cast<size_t>(group)];
      const bool deferred = groups_.deferred[static_cast<size_t>(group)];
      for (int member = 0; member < size; ++member) {
        const int index = GroupEntry(group, member);
        if (ShouldStop(index)) break;  // never started: stays Pending
        control.stopping = [this, index] { return ShouldStop(index); };
        std::unique_ptr<rtl::TStagedFile> pending;
        bool written = false;
        try {
          if (options_.CheckEntry) options_.CheckEntry(index);
          const zipread::TEntryLocation entry = zipread::LocateEntry(archive_, index);
          rtl::TStream& in = source != nullptr ? *source : *entry.archiveStream;
          written = zipread::ExtractEntry(archive_, in, entry, path_, true, madeFolders, control,
                                                     deferred ? &pending : nullptr);
          Finish(index, written ? TEntryState::Checked : TEntryState::Stopped, nullptr, std::move(pending));
        } catch (...) {
          Finish(index, TEntryState::Failed, std::current_exception(), nullptr);
        }
        if (!written) break;
      }
    }
    EndWorker();
  }

  int GroupEntry(int group, int member) const {
    return groups_.entries[static_cast<size_t>(groups_.begins[static_cast<size_t>(group)] + member)];
  }

  // ShouldStop: whether entry `index` must not start or go on: the caller said stop, or an entry
  // before it failed. Entries before a failed one go on, since their own failure would come first.
  bool ShouldStop(int index) {
    if (stopped_.load()) return true;
    if (index > firstFailed_.load()) return true;
    if (options_.Stopping && options_.Stopping()) {
      StopAll();
      return true;
    }
    return false;
  }

  void StopAll() {
    const rtl::TLock hold(lock_);
    stopped_.store(true);
  }

  void Finish(int index, TEntryState state, std::exception_ptr failure, std::unique_ptr<rtl::TStagedFile> pending) {
    bool awaited;
    bool commits = false;
    {
      const rtl::TLock hold(lock_);
      awaited = index == awaited_;
      states_[static_cast<size_t>(index)] = state;
      pendingMoves_[static_cast<size_t>(index)] = std::move(pending);
      if (state == TEntryState::Failed) Fail(index, std::move(failure));
      // The checked prefix has grown: its new entries join the commit queue, in entry order.
      for (; checkedPrefix_ < count_ && states_[static_cast<size_t>(checkedPrefix_)] == TEntryState::Checked; ++checkedPrefix_)
        commitQueue_.emplace_back(checkedPrefix_, std::move(pendingMoves_[static_cast<size_t>(checkedPrefix_)]));
      if (!committing_ && !commitQueue_.empty()) committing_ = commits = true;
    }
    if (commits) awaited = CommitQueued() || awaited;
    // Only the entry the reporter waits for wakes it: thousands of small entries would wake it for
    // each, and it would crowd the lock.
    if (awaited) changed_.NotifyAll();
  }

  // CommitQueued: commits the queue batch by batch until it is empty, on one thread at a time, so
  // that files are moved into place in entry order (of two entries of one target, the later wins);
  // what comes after a failed entry is dropped (removed). True when the reporter awaits one of them.
  bool CommitQueued() {
    bool awaited = false;
    for (;;) {
      std::vector<std::pair<int, std::unique_ptr<rtl::TStagedFile>>> ready, dropped;
      {
        const rtl::TLock hold(lock_);
        for (auto& item : commitQueue_) (item.first < firstFailed_.load() ? ready : dropped).push_back(std::move(item));
        commitQueue_.clear();
        if (ready.empty()) {
          committing_ = false;
          break;
        }
      }
      awaited = Commit(ready) || awaited;
    }
    return awaited;
  }

  // Commit: moves the files of `ready` into place in order; the first that fails is its entry's
  // failure, and those after it are dropped (removed). True when the reporter awaits one of them.
  bool Commit(std::vector<std::pair<int, std::unique_ptr<rtl::TStagedFile>>>& ready) {
    size_t done = 0;
    std::exception_ptr failure;
    for (; done < ready.size(); ++done) {
      try {
        if (ready[done].second) ready[done].second->Commit();
      } catch (...) {
        failure = std::current_exception();
        break;
      }
    }
    const rtl::TLock hold(lock_);
    for (size_t k = 0; k < done; ++k) states_[static_cast<size_t>(ready[k].first)] = TEntryState::Written;
    if (failure) Fail(ready[done].first, failure);
    return awaited_ >= ready.front().first && awaited_ <= ready.back().first;
  }

  // Fail: records entry `index` as failed, under lock_; the lowest failed index wins.
  void Fail(int index, std::exception_ptr failure) {
    states_[static_cast<size_t>(index)] = TEntryState::Failed;
    if (index < firstFailed_.load()) {
      firstFailed_.store(index);
      failure_ = std::move(failure);
    }
  }

  void EndWorker() {
    {
      const rtl::TLock hold(lock_);
      --running_;
    }
    changed_.NotifyAll();
  }

  // ReportProgress: Progress for each entry of the written prefix as it grows, outside the lock;
  // returns at the first entry that will not be written, or once all are.
  void ReportProgress() {
    rtl::TLock hold(lock_);
    for (int reported = 0; reported < count_; ++reported) {
      const auto& state = states_[static_cast<size_t>(reported)];
      awaited_ = reported;
      changed_.Wait(hold, [&] {
        return (state != TEntryState::Pending && state != TEntryState::Checked) || running_ == 0;
      });
      if (state != TEntryState::Written) return;
      if (options_.Progress) {
        hold.Unlock();
        options_.Progress(reported);
        hold.Lock();
      }
    }
  }

  TZipFile& archive_;
  const String& path_;
  const TParallelExtractOptions& options_;
  const TEntryGroups groups_;
  const int count_;
  std::vector<TEntryState> states_;  // guarded by lock_
  // Files written and checked, to be moved into place once the entries before them are; guarded by
  // lock_. Those left are removed with the run.
  std::vector<std::unique_ptr<rtl::TStagedFile>> pendingMoves_;
  std::vector<std::pair<int, std::unique_ptr<rtl::TStagedFile>>> commitQueue_;  // checked, in entry order
  bool committing_ = false;  // a thread is in CommitQueued
  const int64_t chunk_;

  rtl::TMutex lock_;
  rtl::TCondition changed_;
  int next_ = 0;         // the next group to start
  int checkedPrefix_ = 0;  // entries 0 to this - 1 are checked and queued for CommitQueued
  int awaited_ = -1;     // the entry the reporter waits for
  int running_ = 0;      // worker threads not yet ended
  std::exception_ptr failure_;
  std::atomic<int> firstFailed_{INT32_MAX};  // written under lock_, read anywhere
  std::atomic<bool> stopped_{false};         // written under lock_: nothing starts any more
};

}  // namespace

TZipSourceOpener FileSources(const String& FileName) {
  return [FileName] { return std::make_unique<rtl::TFileStream>(FileName, rtl::fmOpenRead | rtl::fmShareDenyNone); };
}

TZipSourceOpener MemorySources(const void* Data, int64_t Size) {
  return [Data, Size] { return std::make_unique<rtl::TReadOnlyMemoryStream>(Data, Size); };
}

int AutomaticExtractThreads(const TZipFile& Archive) {
  const int entries = Archive.FileCount();
  int64_t bytes = 0;  // 32-bit sizes over at most 65,535 entries
  for (int i = 0; i < entries; ++i) bytes += Archive.GetFileInfo(i).UncompressedSize;
  const int64_t mean = entries > 0 ? bytes / entries : 0;
  const int64_t wanted = std::max<int64_t>(2, mean / kBytesPerAutomaticThread);
  return static_cast<int>(std::min<int64_t>(wanted, rtl::ProcessorCount()));
}

bool ExtractAllParallel(TZipFile& Archive, const String& Path, const TParallelExtractOptions& Options) {
  if (Archive.Mode() != zmRead && Archive.Mode() != zmReadWrite) throw EZipException(zipmsg::kMustBeOpenForReading);
  const int count = Archive.FileCount();
  const int threads = Options.OpenSource ? ThreadCount(Options.Threads, count) : 1;
  if (threads == 1) return ExtractInOrder(Archive, Path, Options, count);

  std::vector<std::unique_ptr<rtl::TStream>> opened;
  std::vector<rtl::TStream*> sources{nullptr};  // the first thread reads the archive's own stream
  for (int t = 1; t < threads; ++t) {
    opened.push_back(Options.OpenSource());
    sources.push_back(opened.back().get());
  }
  TParallelRun run(Archive, Path, Options, GroupEntries(Archive), threads);
  return run.Run(sources);
}

}  // namespace azip
