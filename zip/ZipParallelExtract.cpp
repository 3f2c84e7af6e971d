// The parallel extractor. The calling thread first names the entries (decoding and folding each
// name once), groups the entries whose targets are one file, and makes the folders in entry order;
// then worker threads take the groups in entry order from a shared counter. A group of lone entries
// or of file entries of one target is deferred: its files are moved into place (committed) in entry
// order, once every entry before each is checked. Any other group ("d" then "d/x") is committed by
// its thread as it goes. The calling thread reports progress over the written prefix and settles the
// outcome.
#include "zip/ZipParallelExtract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <numeric>
#include <string_view>
#include <vector>

#include "rtl/Files.h"
#include "rtl/Threads.h"
#include "zip/ZipEntryNames.h"
#include "zip/ZipEntryPath.h"
#include "zip/ZipErrors.h"
#include "zip/ZipExtraction.h"

namespace azip {

namespace {

constexpr int64_t kMinChunk = 0x4000;
constexpr int64_t kMaxChunk = 0x100000;

// Pending: not started, or under way. Checked: written and its CRC-32 matched, its file not yet in
// place (a deferred group's entry, waiting for the entries before it). Written: in place. Failed,
// Stopped: not written, and never will be.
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

// ChunkSize: the budget shared out, in 32-bit arithmetic where it is not the largest chunk already
// (a 64-bit division is a run-time library function on 32-bit x86).
int64_t ChunkSize(int64_t budget, int threads) {
  if (budget >= kMaxChunk * threads) return kMaxChunk;
  if (budget <= 0) return kMinChunk;
  return std::clamp<int64_t>(static_cast<uint32_t>(budget) / static_cast<uint32_t>(threads), kMinChunk, kMaxChunk);
}

size_t At(int i) { return static_cast<size_t>(i); }

// ---- names ----

// TEntryName: an entry's name, decoded once for the grouping and the folder pass.
struct TEntryName {
  String name;           // "/" between elements; the Code Page 437 reading when it does not decode
  bool decoded = true;   // false: the entry fails when it is reached
  bool file = false;     // not a folder entry
  String key;            // zipentry::TargetNameKey under the host's rules
};

std::vector<TEntryName> NameEntries(const TZipFile& archive) {
  std::vector<TEntryName> names(At(archive.FileCount()));
  for (int i = 0; i < archive.FileCount(); ++i) {
    const TZipHeader& header = *zipread::LocateEntry(archive, i).central;
    TEntryName& entry = names[At(i)];
    try {
      entry.name = DecodeEntryText(archive, header, header.FileName);
    } catch (const rtl::EEncodingError&) {
      entry.name = rtl::Cp437Decode(header.FileName);
      entry.decoded = false;
    }
    entry.file = !entry.name.empty() && entry.name.back() != u'/' && entry.name.back() != u'\\';
    entry.key = zipentry::TargetNameKey(entry.name, zipentry::kHostPathRules);
  }
  return names;
}

// ---- the tree of folded names ----

// TNameTree: every path the keys reach, one node per folded element under its parent's node, so
// that each prefix of a key is found from its parent's in the time of its own element: building it
// takes time linear in the keys' total length, however deep they go. Open addressing over one
// array, since a table of nodes spends its time in cache misses at 65,535 names. The elements are
// views of the keys, which must outlive the tree.
class TNameTree {
 public:
  static constexpr int kRoot = 0;

  TNameTree() : nodes_(1, TNode{-1, 0, {}}), slots_(16, -1) {}

  // Child: the node of `element` under `parent`, added when missing.
  int Child(int parent, std::u16string_view element) {
    const uint64_t hash = std::hash<std::u16string_view>{}(element) ^ (static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull);
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const int found = slots_[at];
      if (found < 0) break;
      const TNode& node = nodes_[At(found)];
      if (node.hash == hash && node.parent == parent && node.element == element) return found;
    }
    const int added = static_cast<int>(nodes_.size());
    nodes_.push_back({parent, hash, element});
    if (nodes_.size() * 2 > slots_.size()) {
      Grow();
    } else {
      Place(added);
    }
    return added;
  }

  int Parent(int node) const { return nodes_[At(node)].parent; }
  int Size() const { return static_cast<int>(nodes_.size()); }

  // NodeOf: the node of a whole key, adding the missing ones; the root for "".
  int NodeOf(std::u16string_view key) {
    int node = kRoot;
    for (size_t start = 0; start < key.size();) {
      size_t end = key.find(u'/', start);
      if (end == std::u16string_view::npos) end = key.size();
      node = Child(node, key.substr(start, end - start));
      start = end + 1;
    }
    return node;
  }

 private:
  struct TNode {
    int parent;
    uint64_t hash;
    std::u16string_view element;
  };

  void Place(int node) {
    const size_t mask = slots_.size() - 1;
    size_t at = nodes_[At(node)].hash & mask;
    while (slots_[at] >= 0) at = (at + 1) & mask;
    slots_[at] = node;
  }

  void Grow() {
    slots_.assign(slots_.size() * 2, -1);
    for (int node = 1; node < Size(); ++node) Place(node);
  }

  std::vector<TNode> nodes_;
  std::vector<int> slots_;
};

// ---- groups ----

// TEntryGroups: the entries in the order the threads take them, group by group: a group's entries in
// entry order, the groups in the order of their first entries.
struct TEntryGroups {
  std::vector<int> entries;
  std::vector<int> begins;  // group g is entries[begins[g]] to entries[begins[g + 1] - 1]
  // deferred[g]: group g's entries are committed in entry order with the others, once every entry
  // before each is checked (a lone entry, or file entries of one target, each staged apart); else
  // its thread commits them as it goes ("d" then "d/x": the second needs the first in place).
  std::vector<uint8_t> deferred;  // bytes, not std::vector<bool>: its bit iterators are code of their own
};

// TUnion: union-find over the entries; a set's representative is its lowest entry.
class TUnion {
 public:
  explicit TUnion(int count) : parent_(At(count)) { std::iota(parent_.begin(), parent_.end(), 0); }

  int Find(int i) {
    while (parent_[At(i)] != i) {
      parent_[At(i)] = parent_[At(parent_[At(i)])];
      i = parent_[At(i)];
    }
    return i;
  }

  void Join(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a != b) parent_[At(std::max(a, b))] = std::min(a, b);
  }

 private:
  std::vector<int> parent_;
};

// JoinEntriesOfOneTarget: joins the entries whose targets are one file on this host (one key, so one
// node), and with them any entry below a file entry's name ("d" and "d/x"), whose outcome depends on
// which comes first. Folder entries do not bind what lies below them. `targets` gets each entry's
// node, `firstFiles` each node's first file entry (-1: none).
void JoinEntriesOfOneTarget(const std::vector<TEntryName>& names, TNameTree& tree, TUnion& sets,
                            std::vector<int>& targets, std::vector<int>& firstFiles) {
  const int count = static_cast<int>(names.size());
  targets.resize(At(count));
  std::vector<int> firstAt;  // by node: its first entry, or -1
  for (int i = 0; i < count; ++i) {
    const int node = tree.NodeOf(names[At(i)].key);
    targets[At(i)] = node;
    if (At(node) >= firstAt.size()) {
      firstAt.resize(At(tree.Size()), -1);
      firstFiles.resize(At(tree.Size()), -1);
    }
    if (firstAt[At(node)] < 0)
      firstAt[At(node)] = i;
    else
      sets.Join(firstAt[At(node)], i);
    if (names[At(i)].file && firstFiles[At(node)] < 0) firstFiles[At(node)] = i;
  }
  for (int i = 0; i < count; ++i)
    for (int above = tree.Parent(targets[At(i)]); above > TNameTree::kRoot; above = tree.Parent(above))
      if (firstFiles[At(above)] >= 0) sets.Join(firstAt[At(above)], i);
}

// Bucket: the groups of `sets` in the order of their first entries, and which of them are deferred.
TEntryGroups Bucket(const std::vector<TEntryName>& names, const std::vector<int>& targets, TUnion& sets) {
  const int count = static_cast<int>(names.size());
  std::vector<int> groupOf(At(count));
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    const int root = sets.Find(i);
    if (root == i) {
      groupOf[At(i)] = static_cast<int>(sizes.size());
      sizes.push_back(0);
    } else {
      groupOf[At(i)] = groupOf[At(root)];
    }
    ++sizes[At(groupOf[At(i)])];
  }
  TEntryGroups groups;
  groups.begins.assign(sizes.size() + 1, 0);
  for (size_t g = 0; g < sizes.size(); ++g) groups.begins[g + 1] = groups.begins[g] + sizes[g];
  std::vector<int> filled(groups.begins.begin(), groups.begins.end() - 1);
  groups.entries.resize(At(count));
  for (int i = 0; i < count; ++i) groups.entries[At(filled[At(groupOf[At(i)])]++)] = i;
  groups.deferred.assign(sizes.size(), true);
  for (size_t g = 0; g < sizes.size(); ++g) {
    const int first = groups.entries[At(groups.begins[g])];
    for (int at = groups.begins[g]; at < groups.begins[g + 1]; ++at) {
      const int i = groups.entries[At(at)];
      if (!names[At(i)].file || targets[At(i)] != targets[At(first)]) groups.deferred[g] = false;
    }
  }
  return groups;
}

// ---- folders ----

// TFolderPass: the entries' folders, made on the calling thread in entry order before any file, each
// once and spelt as its first entry spells it, so that which spelling a folder gets (on Windows, of
// "Dir/a" and "dir/b") and whether one thread's entries see it never depend on the threads. A
// folder that was there already is looked at (a link stops the pass); one made here needs no look.
//
// The pass stops at the first entry whose folders it cannot settle as one thread would: a name that
// does not decode or is refused, a folder path its checks refuse, a folder that an earlier entry
// makes a file ("d" then "d/x"), a folder that cannot be made or is a link; and after an entry whose
// target is too long for the host, which fails at its file. That entry and those after it make their own
// folders on their thread, as the one-by-one loop does, and fail alike. Folders made for entries
// after the first that is not written are removed again (when empty) by RemoveFoldersAfter.
class TFolderPass {
 public:
  TFolderPass(const String& path, const std::vector<TEntryName>& names, const std::vector<int>& targets,
              const std::vector<int>& firstFiles, TNameTree& tree)
      : path_(path), names_(names), targets_(targets), firstFiles_(firstFiles), tree_(tree), ready_(names.size()) {}

  // Run: makes the folders; ready(i) tells then whether entry i's folders are made and looked at.
  void Run() {
    std::vector<uint8_t> made(At(tree_.Size()), 0);
    for (int i = 0; i < static_cast<int>(names_.size()); ++i) {
      TPrepared prepared;
      try {
        prepared = Prepare(i, made);
      } catch (const rtl::Exception&) {
        return;  // the entry meets the same failure on its thread
      }
      if (prepared == TPrepared::No) return;
      ready_[At(i)] = true;
      if (prepared == TPrepared::AndFails) return;
    }
  }

  bool Ready(int index) const { return ready_[At(index)]; }

  // RemoveFoldersAfter: removes the folders first made for entries after `index` (and for `index`
  // itself unless `keepIndex`), newest first, each only when it is empty.
  void RemoveFoldersAfter(int index, bool keepIndex) {
    for (auto made = created_.rbegin(); made != created_.rend(); ++made) {
      if (made->first < index || (made->first == index && keepIndex)) break;
      rtl::RemoveEmptyFolder(made->second);
    }
  }

 private:
  // TPrepared: whether an entry's folders are made: No (it makes them itself), Yes, or AndFails: yes
  // as far as the host takes the path, and the entry fails at its file, which is too long to make.
  enum class TPrepared { No, Yes, AndFails };

  TPrepared Prepare(int index, std::vector<uint8_t>& made) {
    constexpr TPrepared No = TPrepared::No;
    const TEntryName& entry = names_[At(index)];
    if (!entry.decoded) return No;
    String name = entry.name;
    std::replace(name.begin(), name.end(), u'/', rtl::PathDelim);
    if (!zipentry::IsContainedEntryPath(name)) return No;
    const String target = rtl::PathCombine(path_, name);
    const String folder = rtl::ExtractFileDir(target);
    // The folders: the target's ancestors, and a folder entry's own node too.
    std::vector<int> chain;
    for (int node = entry.file ? tree_.Parent(targets_[At(index)]) : targets_[At(index)]; node > TNameTree::kRoot;
         node = tree_.Parent(node))
      chain.push_back(node);
    std::reverse(chain.begin(), chain.end());
    // The path's checks cost a system call on Windows (the drive's type), which under Wine is a round
    // trip to another process: a folder whose elements are all made passed them already, spelt the
    // same or in another case of the same length.
    bool checked = chain.empty() ? rootMade_ : true;
    for (const int node : chain) checked = checked && made[At(node)] != 0;
    if (!checked) rtl::CheckFolderPath(folder);
    for (const int node : chain)
      if (firstFiles_[At(node)] >= 0 && firstFiles_[At(node)] < index) return No;
    // Folders beyond what the host takes cannot be made, and the file cannot either: the entry fails
    // when its thread creates it, as on one thread, after the folders that can be made.
    const size_t fit = rtl::HostPathFit(target);
    const TPrepared prepared = fit < target.size() ? TPrepared::AndFails : TPrepared::Yes;
    std::vector<size_t> folderEnds;  // where each folder element ends in `name`, as it spells them
    const bool climbs = !FolderEnds(name, entry.file, folderEnds);
    if (!climbs && folderEnds.size() != chain.size()) return No;
    // A name with ".." makes its folders as one thread makes them (Windows resolves ".." in the text:
    // "x/../y" makes x only when its parent is new); the tree learns nothing from it.
    if (climbs) {
      if (rtl::PassesThroughLink(path_, name)) return No;
      rtl::ForceDirectories(folder);
      rootMade_ = true;
      return prepared;
    }
    if (!rootMade_) {
      rtl::ForceDirectories(path_);
      rootMade_ = true;
    }
    const size_t nameAt = target.size() - name.size();
    for (size_t k = 0; k < chain.size() && nameAt + folderEnds[k] <= fit; ++k) {
      if (made[At(chain[k])]) continue;
      const String at = rtl::PathCombine(path_, name.substr(0, folderEnds[k]));
      switch (rtl::MakeFolder(at)) {
        case rtl::TFolderMade::Created: created_.emplace_back(index, at); break;
        case rtl::TFolderMade::Existed: break;
        case rtl::TFolderMade::Link:
        case rtl::TFolderMade::Failed: return No;
      }
      made[At(chain[k])] = 1;
    }
    return prepared;
  }

  // FolderEnds: where each folder element of `name` ends (host separators; not the empty or "."
  // ones, nor a file entry's last); false, with `ends` unfinished, for a name with a ".." element.
  static bool FolderEnds(const String& name, bool file, std::vector<size_t>& ends) {
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
      if (i < name.size() && !rtl::IsPathDelimiter(name[i])) continue;
      const std::u16string_view element(name.data() + start, i - start);
      if (element == u"..") return false;
      if (!element.empty() && element != u".") ends.push_back(i);
      start = i + 1;
    }
    if (file && !ends.empty()) ends.pop_back();
    return true;
  }

  const String& path_;
  const std::vector<TEntryName>& names_;
  const std::vector<int>& targets_;
  const std::vector<int>& firstFiles_;
  TNameTree& tree_;
  std::vector<uint8_t> ready_;
  bool rootMade_ = false;
  std::vector<std::pair<int, String>> created_;  // (the entry that made it, the folder), in order
};

// The one-by-one loop, on the calling thread, through the archive's own stream.
bool ExtractInOrder(TZipFile& archive, const String& path, const TParallelExtractOptions& options, int count) {
  zipread::TCopyControl control;
  control.chunkSize = ChunkSize(options.BufferBudget, 1);
  if (options.Stopping) {
    control.stopping = [](void* stopping) { return (*static_cast<const std::function<bool()>*>(stopping))(); };
    control.stoppingContext = const_cast<std::function<bool()>*>(&options.Stopping);
  }
  control.staged = !options.WriteInPlace;
  zipread::TFolderSet madeFolders;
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
               TFolderPass& folders, int threads)
      : archive_(archive), path_(path), options_(options), groups_(std::move(groups)), folders_(folders),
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
    // Every thread has ended: the first entry not written decides, and the folders made for the
    // entries one thread would not have reached go again.
    auto first = states_.begin();
    while (first != states_.end() && *first == TEntryState::Written) ++first;
    if (first == states_.end()) return true;
    const bool failed = *first == TEntryState::Failed;
    folders_.RemoveFoldersAfter(static_cast<int>(first - states_.begin()), failed);
    if (failed) std::rethrow_exception(failure_);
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
    zipread::TFolderSet madeFolders;
    struct TStopQuestion {
      TParallelRun* run;
      int index;
    } question{this, -1};
    control.stopping = [](void* asked) {
      const auto& q = *static_cast<TStopQuestion*>(asked);
      return q.run->ShouldStop(q.index);
    };
    control.stoppingContext = &question;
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
        question.index = index;
        control.folderMade = folders_.Ready(index);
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

  // Finish: records entry `index` as its thread left it, queues what the checked prefix gained, and
  // commits the queue unless another thread is at it.
  void Finish(int index, TEntryState state, std::exception_ptr failure, std::unique_ptr<rtl::TStagedFile> pending) {
    bool commits = false;
    {
      const rtl::TLock hold(lock_);
      states_[static_cast<size_t>(index)] = state;
      pendingMoves_[static_cast<size_t>(index)] = std::move(pending);
      if (state == TEntryState::Failed) Fail(index, std::move(failure));
      // The checked prefix has grown: its new entries join the commit queue, in entry order.
      for (; checkedPrefix_ < count_ && states_[static_cast<size_t>(checkedPrefix_)] == TEntryState::Checked; ++checkedPrefix_)
        commitQueue_.emplace_back(checkedPrefix_, std::move(pendingMoves_[static_cast<size_t>(checkedPrefix_)]));
      if (!committing_ && !commitQueue_.empty()) committing_ = commits = true;
    }
    if (commits) CommitQueued();
    WakeReporter();
  }

  // WakeReporter: wakes the reporter once the entry it waits for is settled (written, or never to
  // be), and not for others: thousands of small entries would wake it for each and crowd the lock.
  void WakeReporter() {
    bool settled;
    {
      const rtl::TLock hold(lock_);
      settled = awaited_ >= 0 && awaited_ < count_ && IsSettled(states_[static_cast<size_t>(awaited_)]);
    }
    if (settled) changed_.NotifyAll();
  }

  static bool IsSettled(TEntryState state) { return state != TEntryState::Pending && state != TEntryState::Checked; }

  // CommitQueued: commits the queue batch by batch until it is empty, on one thread at a time, so
  // that files are moved into place in entry order (of two entries of one target, the later wins);
  // what comes after a failed entry is dropped (removed).
  void CommitQueued() {
    for (;;) {
      std::vector<std::pair<int, std::unique_ptr<rtl::TStagedFile>>> ready, dropped;
      {
        const rtl::TLock hold(lock_);
        for (auto& item : commitQueue_) (item.first < firstFailed_.load() ? ready : dropped).push_back(std::move(item));
        commitQueue_.clear();
        if (ready.empty()) {
          committing_ = false;
          return;
        }
      }
      Commit(ready);
    }
  }

  // Commit: moves the files of `ready` into place in order; the first that fails is its entry's
  // failure, and those after it are dropped (removed).
  void Commit(std::vector<std::pair<int, std::unique_ptr<rtl::TStagedFile>>>& ready) {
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
      changed_.Wait(hold, [&] { return IsSettled(state) || running_ == 0; });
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
  TFolderPass& folders_;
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
  if (Archive.Mode() != zmRead && Archive.Mode() != zmReadWrite) ziperrors::ThrowZipError(zipmsg::kMustBeOpenForReading);
  const int count = Archive.FileCount();
  const int threads = Options.OpenSource ? ThreadCount(Options.Threads, count) : 1;
  if (threads == 1) return ExtractInOrder(Archive, Path, Options, count);
  // The keys must outlive the tree, whose elements are views of them.
  const std::vector<TEntryName> names = NameEntries(Archive);
  // A name in the form of a short name may be another's file without a key to show it: one thread,
  // in entry order, gets it right.
  if (zipentry::kHostPathRules == zipentry::TPathRules::Windows)
    for (const TEntryName& entry : names)
      if (zipentry::HasShortNameShape(entry.name)) return ExtractInOrder(Archive, Path, Options, count);

  std::vector<std::unique_ptr<rtl::TStream>> opened;
  std::vector<rtl::TStream*> sources{nullptr};  // the first thread reads the archive's own stream
  for (int t = 1; t < threads; ++t) {
    opened.push_back(Options.OpenSource());
    sources.push_back(opened.back().get());
  }
  TNameTree tree;
  TUnion sets(count);
  std::vector<int> targets, firstFiles;
  JoinEntriesOfOneTarget(names, tree, sets, targets, firstFiles);
  TFolderPass folders(Path, names, targets, firstFiles, tree);
  folders.Run();
  TParallelRun run(Archive, Path, Options, Bucket(names, targets, sets), folders, threads);
  return run.Run(sources);
}

}  // namespace azip
