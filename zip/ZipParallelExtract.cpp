// The parallel extractor: worker threads take entries in entry order from a shared counter; the
// calling thread reports progress over the written prefix and settles the outcome.
#include "zip/ZipParallelExtract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <vector>

#include "rtl/Threads.h"
#include "zip/ZipExtraction.h"

namespace {

constexpr int64_t kMinChunk = 0x4000;
constexpr int64_t kMaxChunk = 0x100000;

enum class TEntryState : uint8_t { Pending, Written, Failed, Stopped };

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

// The one-by-one loop, on the calling thread, through the archive's own stream.
bool ExtractInOrder(TZipFile& archive, const String& path, const TParallelExtractOptions& options, int count) {
  zipread::TCopyControl control;
  control.chunkSize = ChunkSize(options.BufferBudget, 1);
  control.stopping = options.Stopping;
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
class TParallelRun {
 public:
  TParallelRun(TZipFile& archive, const String& path, const TParallelExtractOptions& options, int count, int threads)
      : archive_(archive), path_(path), options_(options), count_(count), states_(static_cast<size_t>(count)),
        chunk_(ChunkSize(options.BufferBudget, threads)) {}

  // Run: extracts with one thread per source (nullptr: the archive's own stream), then settles.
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
  // Work: takes the next entry in order until none is left or the run halts. Each thread keeps its
  // own record of the folders it made: making one another thread made already changes nothing.
  void Work(rtl::TStream* source) {
    zipread::TCopyControl control;
    control.chunkSize = chunk_;
    std::set<String> madeFolders;
    for (;;) {
      int index;
      {
        const rtl::TLock hold(lock_);
        if (halted_ || next_ == count_) break;
        index = next_++;
      }
      if (ShouldStop(index)) break;  // never started: stays Pending
      control.stopping = [this, index] { return ShouldStop(index); };
      try {
        if (options_.CheckEntry) options_.CheckEntry(index);
        const zipread::TEntryLocation entry = zipread::LocateEntry(archive_, index);
        rtl::TStream& in = source != nullptr ? *source : *entry.archiveStream;
        const bool written = zipread::ExtractEntry(archive_, in, entry, path_, true, madeFolders, control);
        Finish(index, written ? TEntryState::Written : TEntryState::Stopped, nullptr);
      } catch (...) {
        Finish(index, TEntryState::Failed, std::current_exception());
      }
    }
    EndWorker();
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
    stopped_.store(true);
    const rtl::TLock hold(lock_);
    halted_ = true;
  }

  void Finish(int index, TEntryState state, std::exception_ptr failure) {
    bool awaited;
    {
      const rtl::TLock hold(lock_);
      awaited = index == awaited_;
      states_[static_cast<size_t>(index)] = state;
      if (state == TEntryState::Failed && index < firstFailed_.load()) {
        firstFailed_.store(index);
        failure_ = std::move(failure);
      }
      if (state != TEntryState::Written) halted_ = true;
    }
    // Only the entry the reporter waits for wakes it: thousands of small entries would wake it for
    // each, and it would crowd the lock.
    if (awaited) changed_.NotifyAll();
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
      changed_.Wait(hold, [&] { return state != TEntryState::Pending || running_ == 0; });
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
  const int count_;
  std::vector<TEntryState> states_;  // guarded by lock_
  const int64_t chunk_;

  rtl::TMutex lock_;
  rtl::TCondition changed_;
  int next_ = 0;         // the next entry to start
  int awaited_ = -1;     // the entry the reporter waits for
  int running_ = 0;      // worker threads not yet ended
  bool halted_ = false;  // no entry starts any more
  std::exception_ptr failure_;
  std::atomic<int> firstFailed_{INT32_MAX};  // written under lock_, read anywhere
  std::atomic<bool> stopped_{false};         // Stopping has said true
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
  TParallelRun run(Archive, Path, Options, count, threads);
  return run.Run(sources);
}
