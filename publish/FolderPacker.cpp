#include "publish/FolderPacker.h"

#include <algorithm>
#include <map>

#include "rtl/Exceptions.h"
#include "rtl/FolderTree.h"
#include "rtl/Files.h"
#include "zip/ZipParallelDeflate.h"

#include "zip/ZipEntryNames.h"

using namespace azip;

namespace {

// Record sizes before the name: local header, central header, end record (without comment).
constexpr int64_t kLocalHeaderSize = 30;
constexpr int64_t kCentralHeaderSize = 46;
constexpr int64_t kEndRecordSize = 22;

// Folds A to Z only, so names compare the same under every locale; É and é stay different.
char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }
bool SameName(const String& a, const String& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return AsciiLower(x) == AsciiLower(y); });
}

// Counts bytes of the UTF-8 form, since the archive's records hold that: "é.txt" has 5 characters
// but counts 6.
int64_t NameLength(const String& name) { return static_cast<int64_t>(rtl::Utf8Encode(name).size()); }

// Sums the total size anew for each report, so it follows the sizes that planning fills in.
void Report(const TPackProgressCallback& progress, TPackStage stage, const TPackPlan& plan, int64_t files, int64_t bytes) {
  if (progress) progress({stage, files, static_cast<int64_t>(plan.Items.size()), bytes, plan.TotalSize()});
}

// The source the deflater reads for an item: its file, or its content with the time of planning.
TDeflateSource SourceOf(const TPackItem& item, TZipCompression method) {
  TDeflateSource source;
  source.EntryName = item.Name;
  source.Method = method;
  if (item.InMemory) {
    // Copies the content, so the source does not depend on the item staying alive or unchanged.
    source.Content = std::make_shared<TBytes>(item.Content);
    source.Modified = item.Modified;
  } else {
    source.Path = item.SourcePath;
    source.Size = item.Size;
    // A time of 0 means none is set, so the source then goes out without one.
    if (item.Modified != 0) {
      source.Modified = item.Modified;
      source.ModifiedGiven = true;
    }
  }
  return source;
}

// Plan: deflates `items` to learn their methods and sizes, keeping what fits the budget.
void Plan(const std::vector<TPackItem*>& items, int threads, const std::function<void(size_t)>& done) {
  std::vector<TDeflateSource> sources;
  sources.reserve(items.size());
  for (TPackItem* item : items) {
    // SourceOf hands on the item's time, so an in-memory item needs one before that call. Size is
    // taken from Content here because editing Content does not update it.
    if (item->InMemory) {
      item->Size = static_cast<int64_t>(item->Content.size());
      if (item->Modified == 0) item->Modified = rtl::NowDos();
    }
    sources.push_back(SourceOf(*item, zcDeflate));
  }
  TParallelDeflateOptions options;
  options.Threads = threads;
  TDeflateFeed feed(sources, options);
  int64_t kept = 0;
  // Entries come from the feed in the order of `sources`, so i serves both lists. Each takes one
  // Begin, then Next until it returns false, then End, which tells the final method and sizes.
  for (size_t i = 0; i < items.size(); ++i) {
    TPackItem& item = *items[i];
    item.Modified = feed.Begin();
    // Only an entry of one block comes in one part; its bytes are kept while the budget lasts.
    std::shared_ptr<TBytes> encoded;
    // A second part resets what the first one left, so `encoded` survives only when a single part
    // is the whole entry. The budget test includes what earlier items kept: with 100 bytes of
    // budget left, a part of 101 bytes is let go and WritePlan deflates that file again.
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
    // An entry that ended up stored has no use for its deflated bytes, so they are dropped and not
    // charged to the budget.
    if (encoded && entry.Method == zcDeflate) {
      kept += static_cast<int64_t>(encoded->size());
      item.Encoded = std::move(encoded);
    }
    if (done) done(i);
  }
}

// Settles a stored item without reading its file, as both sizes are the same. The CRC-32 is left
// alone: WritePlan hands it on only together with Encoded, which is cleared here so that no bytes
// from an earlier choice are written.
void PlanStored(TPackItem& item) {
  if (item.InMemory) item.Size = static_cast<int64_t>(item.Content.size());
  item.Method = zcStored;
  item.CompressedSize = item.Size;
  item.Encoded.reset();
  if (item.InMemory && item.Modified == 0) item.Modified = rtl::NowDos();
}


using rtl::Decimal;

// One name that cannot go in and the reason. These are gathered rather than thrown at once, so
// that a single error can cover many.
struct TProblem {
  String Name;
  String Reason;
};

String ProblemsMessage(const String& folder, std::vector<TProblem> problems) {
  std::stable_sort(problems.begin(), problems.end(), [](const TProblem& a, const TProblem& b) { return a.Name < b.Name; });
  const size_t shown = std::min(problems.size(), kProblemsShown);
  String message = u"\"" + folder + u"\": " + Decimal(static_cast<int64_t>(problems.size())) +
                   (problems.size() == 1 ? u" name cannot" : u" names cannot") + u" go into the package" +
                   (problems.size() > shown ? u" (the first " + Decimal(static_cast<int64_t>(shown)) + u" follow)" : String()) +
                   u":";
  for (size_t i = 0; i < shown; ++i) message += u"\n  " + ShownText(problems[i].Name) + u": " + problems[i].Reason;
  return message;
}

bool IsClutter(const String& name) {
  return std::any_of(kClutterNames.begin(), kClutterNames.end(), [&name](const String& c) { return SameName(name, c); });
}

bool SameLetter(char16_t a, char16_t b) { return a == b || zipentry::UpperCaseBmp(a) == zipentry::UpperCaseBmp(b); }

// CodePointEnd: where the code point that starts at `at` ends (a surrogate pair is one).
size_t CodePointEnd(std::u16string_view text, size_t at) {
  const bool pair = at + 1 < text.size() && text[at] >= 0xD800 && text[at] <= 0xDBFF && text[at + 1] >= 0xDC00 &&
                    text[at + 1] <= 0xDFFF;
  return at + (pair ? 2 : 1);
}

// ElementMatch: one path element against one glob element, "*" any characters, "?" one. Linear in
// space and O(length of glob x length of text) in time: on a mismatch only the last "*" is tried
// further, one code point on, since whatever an earlier "*" would take a later one can take too.
bool ElementMatch(std::u16string_view glob, std::u16string_view text) {
  size_t g = 0, t = 0;
  size_t starGlob = String::npos, starText = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == u'*') {
      starGlob = ++g;
      starText = t;
    } else if (g < glob.size() && glob[g] == u'?') {
      ++g;
      t = CodePointEnd(text, t);
    } else if (g < glob.size() && SameLetter(glob[g], text[t])) {
      ++g;
      ++t;
    } else if (starGlob != String::npos) {
      g = starGlob;
      t = starText = CodePointEnd(text, starText);
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == u'*') ++g;
  return g == glob.size();
}

// ElementsMatch: the elements of a path against those of a glob, where a "**" element takes any
// number of elements, none included; the same scheme one level up.
bool ElementsMatch(const std::vector<String>& glob, const std::vector<std::u16string_view>& path) {
  size_t g = 0, p = 0;
  size_t starGlob = String::npos, starPath = 0;
  while (p < path.size()) {
    if (g < glob.size() && glob[g] == u"**") {
      starGlob = ++g;
      starPath = p;
    } else if (g < glob.size() && ElementMatch(glob[g], path[p])) {
      ++g;
      ++p;
    } else if (starGlob != String::npos) {
      g = starGlob;
      p = ++starPath;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == u"**") ++g;
  return g == glob.size();
}

// TGlob: an --exclude glob as publishers write it: "\" taken as "/", a leading "./" or "/" (which
// anchors it at the folder) dropped, a trailing "/" meaning a folder only.
struct TGlob {
  std::vector<String> Elements;
  bool AnyDepth = false;   // no "/" but a trailing one: matched against every element of a path
  bool FolderOnly = false;
};

TGlob ParseGlob(const String& text) {
  String glob = text;
  std::replace(glob.begin(), glob.end(), u'\\', u'/');
  bool anchored = false;
  for (;;) {
    if (glob.rfind(u"./", 0) == 0) glob.erase(0, 2);
    else if (!glob.empty() && glob[0] == u'/') glob.erase(0, 1);
    else break;
    anchored = true;
  }
  TGlob parsed;
  while (!glob.empty() && glob.back() == u'/') {
    glob.pop_back();
    parsed.FolderOnly = true;
  }
  parsed.AnyDepth = !anchored && glob.find(u'/') == String::npos;
  for (size_t start = 0; start <= glob.size();) {
    size_t end = glob.find(u'/', start);
    if (end == String::npos) end = glob.size();
    const String element = glob.substr(start, end - start);
    if (!element.empty() && element != u".") parsed.Elements.push_back(element);
    start = end + 1;
  }
  return parsed;
}

std::vector<std::u16string_view> PathElements(const String& path) {
  std::vector<std::u16string_view> elements;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(u'/', start);
    if (end == String::npos) end = path.size();
    if (end > start) elements.push_back(std::u16string_view(path).substr(start, end - start));
    start = end + 1;
  }
  return elements;
}

bool GlobMatches(const TGlob& glob, const String& path, bool isFolder) {
  if (glob.Elements.empty()) return false;
  const std::vector<std::u16string_view> elements = PathElements(path);
  if (elements.empty()) return false;
  if (!glob.AnyDepth) return (isFolder || !glob.FolderOnly) && ElementsMatch(glob.Elements, elements);
  // Every element but the last is a folder.
  for (size_t i = 0; i < elements.size(); ++i)
    if ((i + 1 < elements.size() || isFolder || !glob.FolderOnly) && ElementsMatch(glob.Elements, {elements[i]}))
      return true;
  return false;
}

// Counts the folder itself as below. The trailing delimiter keeps out a neighbour whose name
// merely starts the same: C:\data2 is not below C:\data.
bool IsBelow(const String& path, const String& folder) {
  if (path == folder) return true;
  const String prefix = rtl::IncludeTrailingPathDelimiter(folder);
  return path.size() > prefix.size() && (rtl::PathDelim == u'\\' ? SameName(path.substr(0, prefix.size()), prefix)
                                                                    : path.compare(0, prefix.size(), prefix) == 0);
}

bool IdentityBefore(const rtl::TFileIdentity& a, const rtl::TFileIdentity& b) {
  return a.Volume != b.Volume ? a.Volume < b.Volume : a.File < b.File;
}

String TooManyEntries(const String& folder) {
  return u"\"" + folder + u"\" holds more than " + Decimal(kMaxPackEntries) +
         u" files and folders: a package holds at most " + Decimal(kMaxPackEntries) + u" entries";
}

// TFolderWalk: lists the folder's files (and its empty folders) into the plan, gathering what
// cannot go in. It stops at the first entry past the limit, and enters no folder a second time
// through links, so that links that branch and meet again cannot make it walk without end.
class TFolderWalk {
 public:
  TFolderWalk(const String& folder, const TPackOptions& options, TPackPlan& plan)
      : folder_(folder), options_(options), plan_(plan), excludeUsed_(options.Exclude.size(), false),
        linked_(IdentityBefore) {
    if (const auto resolved = rtl::ResolvedPath(folder)) root_ = *resolved;
    for (const String& glob : options.Exclude) excludes_.push_back(ParseGlob(glob));
  }
  std::vector<TProblem> problems;

  void Run() {
    ancestors_.push_back(rtl::PathFacts(folder_).Identity);
    Walk(folder_, String());
    for (size_t i = 0; i < excludeUsed_.size(); ++i)
      if (!excludeUsed_[i]) plan_.UnmatchedExcludes.push_back(options_.Exclude[i]);
  }

 private:
  // Walk: the entries of the folder `path`, `below` the root; whether anything went in.
  bool Walk(const String& path, const String& below) {
    std::vector<rtl::TTreeEntry> entries;
    try {
      entries = rtl::ListFolderEntries(path);
    } catch (const rtl::Exception& e) {
      problems.push_back({below.empty() ? path : below + u"/", e.Message()});
      return true;  // not empty: refused
    }
    // In name order, so that what is refused first does not depend on the system's listing.
    std::sort(entries.begin(), entries.end(), [](const rtl::TTreeEntry& a, const rtl::TTreeEntry& b) { return a.Name < b.Name; });
    const size_t itemsBefore = plan_.Items.size(), problemsBefore = problems.size();
    for (const rtl::TTreeEntry& entry : entries) {
      const String name = below.empty() ? entry.Name : below + u"/" + entry.Name;
      if (!entry.NameIsText) {
        problems.push_back({name, rtl::PathDelim == u'\\' ? u"not valid UTF-16" : u"not valid UTF-8 (bytes shown as \\xHH)"});
        continue;
      }
      if (rtl::HasInvalidPathChars(entry.Name)) {  // what Wine shows of < > " | in a Unix name
        problems.push_back({name, u"holds a character that a Windows path cannot hold (< > \" | or a control character)"});
        continue;
      }
      const String full = rtl::PathCombine(path, entry.Name);
      const bool isFolder = entry.Kind == rtl::tkFolder || (entry.Kind == rtl::tkLink && rtl::PathFacts(full).IsFolder);
      if (LeftOut(entry.Name, name, isFolder)) {
        ++plan_.LeftOut;
        continue;
      }
      if (!options_.LeaveOut.empty() && (rtl::PathDelim == u'\\' ? SameName(name, options_.LeaveOut) : name == options_.LeaveOut))
        continue;
      Visit(full, name, entry.Kind);
    }
    return plan_.Items.size() > itemsBefore || problems.size() > problemsBefore;
  }

  // LeftOut: clutter, or matched by an --exclude glob (each glob asked, so that each one's use is known).
  bool LeftOut(const String& element, const String& name, bool isFolder) {
    bool excluded = false;
    for (size_t i = 0; i < excludes_.size(); ++i) {
      if (GlobMatches(excludes_[i], name, isFolder)) {
        excludeUsed_[i] = true;
        excluded = true;
      }
    }
    return excluded || (!options_.IncludeAll && IsClutter(element));
  }

  void Add(TPackItem item) {
    if (plan_.Items.size() >= kMaxPackEntries) throw EPublishError(TooManyEntries(folder_));
    plan_.Items.push_back(std::move(item));
  }

  void Visit(const String& path, const String& name, rtl::TTreeEntryKind kind) {
    if (kind == rtl::tkLink) {
      const std::optional<String> target = rtl::ResolvedPath(path);
      if (!target) {
        problems.push_back({name, u"a link that leads nowhere (to \"" + rtl::LinkText(path) + u"\")"});
        return;
      }
      if (!IsBelow(*target, root_) && !options_.FollowLinks) {
        problems.push_back({name, u"a link to \"" + *target + u"\", outside the folder (--follow-links takes it)"});
        return;
      }
    }
    const rtl::TPathFacts facts = rtl::PathFacts(path);
    if (kind == rtl::tkFolder || (kind == rtl::tkLink && facts.IsFolder)) {
      if (std::find(ancestors_.begin(), ancestors_.end(), facts.Identity) != ancestors_.end()) {
        problems.push_back({name, u"a link back to a folder it lies in (a loop)"});
        return;
      }
      if (kind == rtl::tkLink) {
        const auto [first, isNew] = linked_.emplace(facts.Identity, name);
        if (!isNew) {
          problems.push_back({name, u"a link to the folder that \"" + first->second +
                                        u"\" leads to as well (a folder reached twice through links is refused, as a "
                                        u"loop is)"});
          return;
        }
      }
      ancestors_.push_back(facts.Identity);
      const bool filled = Walk(path, name);
      ancestors_.pop_back();
      if (!filled) AddFolder(name, facts);
      return;
    }
    if (kind != rtl::tkFile && kind != rtl::tkLink) {
      // What cannot be asked about lies in a folder that can be read but not searched.
      problems.push_back({name, facts.Exists ? u"neither a file nor a folder" : u"cannot be searched for (its folder can be "
                                                                                u"listed but not searched)"});
      return;
    }
    TPackItem item;
    item.SourcePath = path;
    item.Name = name;
    try {
      rtl::TFileStream stream(path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
      item.Size = stream.Size();
      item.Identity = stream.Identity();
    } catch (const rtl::Exception& e) {
      problems.push_back({name, e.Message()});
      return;
    }
    if (item.Size > kMaxPackFileSize) {
      problems.push_back({name, u"it has " + Decimal(item.Size) + u" bytes, more than the " + Decimal(kMaxPackFileSize) +
                                    u" a file in a package may have"});
      return;
    }
    item.ModifiedUnix = facts.ModifiedUnix;
    item.Modified = plan_.EntryTime(facts.ModifiedUnix);
    Add(std::move(item));
  }

  // AddFolder: a folder with nothing in the package below it gets an entry of its own ("name/"),
  // so that it is there when the package is unpacked.
  void AddFolder(const String& name, const rtl::TPathFacts& facts) {
    TPackItem item;
    item.Name = name + u"/";
    item.InMemory = true;
    item.ModifiedUnix = facts.ModifiedUnix;
    item.Modified = plan_.EntryTime(facts.ModifiedUnix);
    Add(std::move(item));
  }

  String folder_;
  String root_;
  const TPackOptions& options_;
  TPackPlan& plan_;
  std::vector<TGlob> excludes_;
  std::vector<bool> excludeUsed_;
  std::vector<rtl::TFileIdentity> ancestors_;
  // The folders entered through links, each with the first path below the root that reached it.
  std::map<rtl::TFileIdentity, String, bool (*)(const rtl::TFileIdentity&, const rtl::TFileIdentity&)> linked_;
};

String PathBudget() {
  return u" (Windows' 260-character path limit, less an extraction folder of " + Decimal(kExtractionFolderBudget) +
         u" characters)";
}

// CheckNames: what Windows cannot hold or folds together, and paths too long to unpack.
void CheckNames(const TPackPlan& plan, std::vector<TProblem>& problems) {
  std::vector<String> names;
  names.reserve(plan.Items.size());
  for (const TPackItem& item : plan.Items) names.push_back(item.Name);
  for (const zipentry::TEntryNameProblem& problem : zipentry::FindWindowsNameProblems(names))
    problems.push_back({problem.Name, problem.Reason});
  for (const String& name : names) {
    // The index of the last "/" is also the length of the folder part. The folder is tested first,
    // and a name gets at most one length problem: 150 characters with the last "/" at 148 fail for
    // the folder (limit 147), though 150 is within the 158 for a file.
    const size_t folderEnd = name.rfind(u'/');
    if (folderEnd != String::npos && folderEnd > kMaxFolderPath)
      problems.push_back({name, u"its folder has " + Decimal(static_cast<int64_t>(folderEnd)) + u" characters, more than " +
                                    Decimal(kMaxFolderPath) + PathBudget()});
    else if (name.size() > kMaxEntryPath)
      problems.push_back({name, u"it has " + Decimal(static_cast<int64_t>(name.size())) + u" characters, more than " +
                                    Decimal(kMaxEntryPath) + PathBudget()});
  }
}

}  // namespace

// Counts each name twice, as it stands in both the local and the central header. One stored
// 10-byte file "a.txt" gives 22 + 30 + 46 + 2 * 5 + 10 = 118. CompressedSize must be settled
// first, so the result holds only after ChooseMethods.
int64_t TPackPlan::ArchiveSize() const {
  int64_t size = kEndRecordSize;
  for (const TPackItem& item : Items) size += kLocalHeaderSize + kCentralHeaderSize + 2 * NameLength(item.Name) + item.CompressedSize;
  return size;
}

uint32_t TPackPlan::EntryTime(int64_t unixSeconds) const {
  if (!SourceDateEpoch) return rtl::DosTimeOf(unixSeconds, false);
  // Lowers later times only: with a bound of 1000, 1500 becomes 1000 and 900 stays.
  return rtl::DosTimeOf(std::min(unixSeconds, *SourceDateEpoch), true);
}

String PathBelowFolder(const String& folder, const String& path) {
  const String parent = rtl::ExtractFileDir(path);
  const std::optional<String> root = rtl::ResolvedPath(folder);
  // Resolves the parent, since the file itself may not exist yet. A bare file name has no parent
  // part and is taken from the current folder.
  const std::optional<String> where = rtl::ResolvedPath(parent.empty() ? String(u".") : parent);
  if (!root || !where || !IsBelow(*where, *root)) return String();
  // When the file lies directly in the folder, `where` equals the root and is shorter than the
  // root with its delimiter; the min keeps substr from throwing and gives an empty string, so the
  // file name stands alone.
  String below = where->substr(std::min(where->size(), rtl::IncludeTrailingPathDelimiter(*root).size()));
  below = below.empty() ? rtl::ExtractFileName(path) : below + u"/" + rtl::ExtractFileName(path);
  std::replace_if(below.begin(), below.end(), rtl::IsPathDelimiter, u'/');
  return below;
}

String ShownText(const String& text) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  String shown;
  for (const char16_t c : text) {
    if (c == u'\n') shown += u"\\n";
    else if (c == u'\r') shown += u"\\r";
    else if (c == u'\t') shown += u"\\t";
    else if (c < 0x20 || c == 0x7F) shown += String(u"\\x") + kHex[c >> 4] + kHex[c & 0xF];
    else shown += c;
  }
  return shown;
}

bool MatchesGlob(const String& glob, const String& path, bool isFolder) {
  return GlobMatches(ParseGlob(glob), path, isFolder);
}

int64_t TPackPlan::TotalSize() const {
  int64_t size = 0;
  for (const TPackItem& item : Items) size += item.Size;
  return size;
}

// The pointer goes into Items, so adding, removing or sorting items makes it stale.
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
  plan.SourceDateEpoch = options.SourceDateEpoch;
  if (!rtl::DirectoryExists(folder)) throw rtl::EDirectoryNotFoundException(rtl::msg::kPathNotFound);
  TFolderWalk walk(folder, options, plan);
  walk.Run();
  CheckNames(plan, walk.problems);
  if (!walk.problems.empty()) throw EPublishError(ProblemsMessage(folder, walk.problems));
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
  // These pointers stay valid because nothing is added to Items while Plan runs.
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
    // Passing on the planned method spares entries planned as stored a second deflate.
    TDeflateSource source = SourceOf(item, item.Method);
    source.Modified = item.Modified;
    if (item.Encoded) {
      source.Encoded = item.Encoded;
      // The plain size and CRC-32 go along with the kept bytes, which are already deflated; for
      // in-memory items SourceOf sets no size.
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
  // The archive may already hold entries, so item i of the plan is found at first + i afterwards.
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
