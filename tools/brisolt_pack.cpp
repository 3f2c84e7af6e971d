// brisolt-pack: makes a launcher that carries a folder as its package (see kHelp below).
//
// Output: the final line on standard output; progress (on a terminal only) and warnings on standard
// error. Failures print "brisolt-pack: <message>" as one line on standard error; exit code 0 on
// success, 1 on failure, 2 for a wrong command line. The output file is written beside its target
// and renamed into place only when complete, so a failure leaves any earlier file as it was.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "publish/FolderPacker.h"
#include "publish/LauncherPackage.h"
#include "rtl/Files.h"
#include "rtl/FolderTree.h"
#include "rtl/Interruption.h"
#include "rtl/ReplacementFile.h"
#include "rtl/Warnings.h"
#include "rtl/Streams.h"
#include "tools/TerminalProgress.h"
#include "tools/ThreadCountArgument.h"
#include "zip/AZip.h"

using namespace azip;

namespace {

constexpr char16_t kHelp[] =
    u"usage: brisolt-pack FOLDER [-o OUTPUT.exe] [--form appended|resource] [--title TEXT]\n"
    u"                    [--icon FILE.ico] [--version-info KEY=VALUE]... [--version-language XXXX]\n"
    u"                    [--store]\n"
    u"                    [--launcher PATH] [-j N] [--exclude GLOB]... [--include-all] [--follow-links]\n"
    u"\n"
    u"Makes OUTPUT.exe, a copy of the launcher that carries FOLDER as its package: a ZIP archive of\n"
    u"every file below FOLDER, execonfig.xml and Corvella.exe first, and of every folder with nothing\n"
    u"in the package below it, as a folder entry. Run it and it unpacks the package into a new\n"
    u"temporary folder, starts Corvella.exe from there, and removes the folder at the end.\n"
    u"\n"
    u"  FOLDER             must hold Corvella.exe, the viewer (a Windows program), at its root\n"
    u"  -o OUTPUT.exe      the launcher to write (default: FOLDER.exe beside FOLDER); it replaces a\n"
    u"                     file of that name only once complete. It may not be the launcher or a\n"
    u"                     file below FOLDER (whatever name reaches it); one below FOLDER that does\n"
    u"                     not exist yet is not packed. One that is there and is no regular file\n"
    u"                     (a folder, a FIFO, a socket, a device such as /dev/null) is refused\n"
    u"  --form resource    (default) the package is the launcher's resource MORVAPAK. It needs\n"
    u"                     execonfig.xml (the launcher reads its title before unpacking and keeps\n"
    u"                     it as its tray icon's hint). The result can be signed afterwards (for\n"
    u"                     example with osslsigncode or signtool). At most 1 GiB: a 32-bit\n"
    u"                     launcher maps the resource into its 2 GB of address space; larger\n"
    u"                     packages need --form appended.\n"
    u"                     A package under 1 MiB is padded to 1 MiB, the size from which the\n"
    u"                     launcher takes its resource as the package: zero bytes go between the\n"
    u"                     last entry and the central directory, whose recorded offset moves past\n"
    u"                     them. The archive still starts at the resource's first byte and ZIP\n"
    u"                     readers, which find entries through the directory, skip the gap.\n"
    u"  --form appended    the package follows the launcher's bytes, then an 8-byte trailer (its\n"
    u"                     length and F8 F7 F6 F5). Such a launcher cannot be signed: a signature\n"
    u"                     would follow the trailer, which must stay the file's last 8 bytes.\n"
    u"  --title TEXT       writes TEXT as the package title into execonfig.xml: as the content of\n"
    u"                     the CDATA section of <title><![CDATA[...]]>, what follows it left as it\n"
    u"                     was; a <title> without one becomes <title><![CDATA[TEXT]]></title>, and\n"
    u"                     a file without a title gets one (or is made when FOLDER has none). The\n"
    u"                     folder itself is not changed. The launcher reads the first\n"
    u"                     <title><![CDATA[ of the file, even one in an XML comment: that one is\n"
    u"                     replaced (and then also the first outside comments). At most 1000\n"
    u"                     characters; no \"]]>\", no control characters but tab.\n"
    u"  --icon FILE.ico    the launcher's icon (Explorer, the taskbar, its window) in place of ours:\n"
    u"                     1 to 64 images, PNG or DIB, 1 to 256 pixels a side\n"
    u"  --version-info KEY=VALUE\n"
    u"                     a string of the launcher's version information (repeatable); KEY\n"
    u"                     is CompanyName, FileDescription, FileVersion, InternalName,\n"
    u"                     LegalCopyright, LegalTrademarks, OriginalFilename, ProductName,\n"
    u"                     ProductVersion or Comments; no control characters but tab. The numbers\n"
    u"                     FileVersion and ProductVersion start with, a.b.c.d (or a.b.c, a.b; each\n"
    u"                     at most 65535), set the fixed versions, and any text after them stays\n"
    u"                     in the string (1.2.3.4-beta gives 1.2.3.4). FileDescription and\n"
    u"                     ProductName default to the package title (the CDATA content the\n"
    u"                     launcher reads), OriginalFilename to OUTPUT.exe's name; the others are\n"
    u"                     left out. Each value at most 1000 characters; all of it takes\n"
    u"                     at most 65535 bytes, 2 a character\n"
    u"  --version-language XXXX\n"
    u"                     the language the version information states, as 4 hex digits (0409\n"
    u"                     English, 0804 Chinese PRC, 0404 Chinese Taiwan, 0411 Japanese). By\n"
    u"                     default the title's script chooses: kana 0411, Hangul 0412, Han 0804,\n"
    u"                     Cyrillic 0419, Greek 0408, Hebrew 040D, Arabic 0401, Thai 041E, else\n"
    u"                     0409; its code page is always Unicode (04B0)\n"
    u"  --store            stores every file; otherwise each is deflated unless that does not\n"
    u"                     make it smaller\n"
    u"  --launcher PATH    the launcher to copy; by default BrisoltWrapper.exe beside this tool,\n"
    u"                     else ../share/brisolt/BrisoltWrapper.exe (where it is installed),\n"
    u"                     else the one the win32 build made (build/win32/launcher)\n"
    u"  --version          prints the version\n"
    u"  -j N               deflates on N threads (default: one per processor); the package is the\n"
    u"                     same whatever N\n"
    u"  --exclude GLOB     leaves out what GLOB matches (repeatable): matched against the path\n"
    u"                     below FOLDER, letters' case aside; \"*\" and \"?\" stay within a name,\n"
    u"                     \"**\" as a name is any number of folders, none too (\"**/*.psd\");\n"
    u"                     \"\\\" is \"/\"; a leading \"./\" or \"/\" anchors GLOB at FOLDER, a GLOB\n"
    u"                     with no other \"/\" matches a name at any depth, a trailing \"/\" a\n"
    u"                     folder and all below it. A GLOB that matched nothing is warned of\n"
    u"  --include-all      packs everything; by default .git, .svn, .hg, .DS_Store, Thumbs.db,\n"
    u"                     desktop.ini and __MACOSX are left out\n"
    u"  --follow-links     takes symbolic links that lead outside FOLDER (files and folders);\n"
    u"                     without it they are refused. Links inside FOLDER are taken as their\n"
    u"                     targets; links that loop are refused, and so is a folder that a\n"
    u"                     second link leads to.\n"
    u"  --                 ends the options (a FOLDER may then start with \"-\")\n"
    u"\n"
    u"Checked before anything is read: names the launcher cannot unpack on Windows are refused\n"
    u"(device names such as CON or com1.txt, the characters < > : \" | ? * \\ and control\n"
    u"characters, a trailing dot or space, names that differ only in case, a file and a folder of one\n"
    u"name, names that are not UTF-8), and so are paths longer than the launcher can unpack below a\n"
    u"temporary folder of 100 characters: at most 158 characters for a file's path below FOLDER and\n"
    u"147 for a folder's. Folders and files that cannot be read are refused too.\n"
    u"\n"
    u"The package holds at most 65535 entries and 2 GiB less 8 bytes, a file in it at most\n"
    u"4294967294 bytes (4 GiB less 2). The same folder and options\n"
    u"give the same bytes: entry times are the files' (local time; with SOURCE_DATE_EPOCH set, at\n"
    u"most that and UTC). The last line says the form, the size of OUTPUT.exe, the number of entries,\n"
    u"and how many files and folders were left out. Exit code 0 on success, 1 when refused, 2 for a\n"
    u"bad command line.";

// DefaultLauncher looks for this one name in each of its candidate folders.
constexpr char16_t kLauncherName[] = u"BrisoltWrapper.exe";

// Writes by length and not through a format string, so a "%" in a path or title comes out as it
// is. The flush makes text without a newline, such as the progress line, appear at once.
void Print(std::FILE* to, const String& text) {
  const std::string bytes = rtl::ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), to);
  std::fflush(to);
}

using rtl::Decimal;

// MessageStart: a message as the GNU tools begin theirs after "brisolt-pack: ": its first word in
// lower case when it is a plain word ("Cannot", "The"), not a name ("Corvella.exe", "CON", a path).
String MessageStart(const String& message) {
  if (message.empty() || message[0] < u'A' || message[0] > u'Z') return message;
  size_t end = 1;
  while (end < message.size() && message[end] >= u'a' && message[end] <= u'z') ++end;
  if (end < message.size() && message[end] != u' ') return message;
  String text = message;
  text[0] = static_cast<char16_t>(text[0] - u'A' + u'a');
  return text;
}

// Said: a message for the terminal: control characters escaped (ShownText), line breaks kept.
String Said(const String& message) {
  String said;
  size_t start = 0;
  for (size_t end; (end = message.find(u'\n', start)) != String::npos; start = end + 1)
    said += ShownText(message.substr(start, end - start)) + u"\n";
  return said + ShownText(message.substr(start));
}

void PrintWarning(const String& text) { Print(stderr, u"brisolt-pack: warning: " + Said(text) + u"\n"); }

// Quoted: a glob as a shell would take it back.
String Quoted(const String& glob) { return u"'" + glob + u"'"; }

// One decimal: 1572864 bytes give "1.5". The largest int64_t gives 8796093022208.0, 15 characters,
// so the buffer holds any value.
String Mebibytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return rtl::FromUtf8(text);
}

// EUsage: a wrong command line (exit code 2).
class EUsage : public rtl::Exception {
  using rtl::Exception::Exception;
};

struct TArguments {
  String Folder;
  String Output;
  TPackageForm Form = pfResource;
  std::optional<String> Title;
  bool Store = false;
  std::optional<String> Launcher;
  std::optional<String> Icon;
  std::vector<String> VersionInfo;  // KEY=VALUE each
  std::optional<uint16_t> VersionLanguage;
  int Threads = 0;  // one per processor
  bool Help = false;
  bool Version = false;
  // What the package takes from FOLDER.
  std::vector<String> Exclude;
  bool IncludeAll = false;
  bool FollowLinks = false;
};

// DefaultOutput: FOLDER.exe beside FOLDER, so that a folder dropped on the tool gives its launcher.
String DefaultOutput(const String& folder) {
  // Trailing delimiters go first, so that "demo/" gives "demo.exe" beside the folder and not a
  // file called ".exe" inside it. A lone "/" and a drive root such as "C:\" keep theirs.
  String path = folder;
  while (path.size() > 1 && rtl::IsPathDelimiter(path.back()) && !(path.size() == 3 && path[1] == u':')) path.pop_back();
  const String name = rtl::ExtractFileName(path);
  // A root has no last element, and "." or ".." would give names such as "...exe", so these need
  // an explicit -o.
  if (name.empty() || name == u"." || name == u"..")
    throw EUsage(u"no output given, and \"" + folder + u"\" names no folder to call it after (-o OUTPUT.exe)");
  return path + u".exe";
}

// What a title or a version string may hold at most, in characters: the version resource holds the
// title twice (FileDescription, ProductName) and ten strings in all within 65535 bytes.
constexpr size_t kMaxTitleLength = 1000;
constexpr size_t kMaxVersionValueLength = 1000;

// CheckTitle: a --title the launcher and execonfig.xml can take (EUsage otherwise).
void CheckTitle(const String& title) {
  if (title.size() > kMaxTitleLength)
    throw EUsage(u"--title has " + Decimal(static_cast<int64_t>(title.size())) + u" characters, more than the " +
                 Decimal(kMaxTitleLength) + u" a title may have");
  try {
    WithPackageTitle(std::nullopt, title);
  } catch (const EPublishError& e) {
    throw EUsage(u"--title: " + MessageStart(e.Message()));
  }
}

// StreamColon: `path` has a ":" past its drive (C:, \\?\C:), which on Windows names a stream.
bool StreamColon(const String& path) {
  const size_t root = path.rfind(u"\\\\?\\", 0) == 0 ? 4 : 0;
  const size_t drive = path.size() > root + 1 && path[root + 1] == u':' ? root + 2 : root;
  return path.find(u':', drive) != String::npos;
}

// OnlyOnce: an option that takes one value, given a second time.
void OnlyOnce(bool& given, const String& option) {
  if (given) throw EUsage(option + u" given twice");
  given = true;
}

TArguments ParseArguments(const std::vector<String>& args) {
  TArguments parsed;
  bool haveOutput = false, haveForm = false, haveTitle = false, haveIcon = false, haveLauncher = false, haveJobs = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    String arg = args[i];
    if (!optionsEnded && arg == u"--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded) {
      if (!parsed.Folder.empty()) throw EUsage(u"one FOLDER only (a second: \"" + arg + u"\")");
      parsed.Folder = arg;
      continue;
    }
    std::optional<String> inlineValue;
    if (arg.rfind(u"--", 0) == 0 && arg.find(u'=') != String::npos) {
      inlineValue = arg.substr(arg.find(u'=') + 1);
      arg = arg.substr(0, arg.find(u'='));
    }
    const auto value = [&]() -> String {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) throw EUsage(arg + u" needs a value");
      return args[++i];
    };
    if (arg == u"--help" || arg == u"-h") {
      parsed.Help = true;
    } else if (arg == u"--version") {
      parsed.Version = true;
    } else if (arg == u"-o" || arg == u"--output") {
      OnlyOnce(haveOutput, u"-o");
      parsed.Output = value();
    } else if (arg == u"--form") {
      OnlyOnce(haveForm, arg);
      const String form = value();
      if (form == u"appended") parsed.Form = pfAppended;
      else if (form == u"resource") parsed.Form = pfResource;
      else throw EUsage(u"--form is appended or resource, not \"" + form + u"\"");
    } else if (arg == u"--title") {
      OnlyOnce(haveTitle, arg);
      parsed.Title = value();
      CheckTitle(*parsed.Title);
    } else if (arg == u"--icon") {
      OnlyOnce(haveIcon, arg);
      parsed.Icon = value();
    } else if (arg == u"--version-info") {
      // The value's own "=" is not the option's: --version-info=KEY=VALUE keeps it whole.
      parsed.VersionInfo.push_back(value());
      const String& setting = parsed.VersionInfo.back();
      if (const size_t equals = setting.find(u'='); equals != String::npos && setting.size() - equals - 1 > kMaxVersionValueLength)
        throw EUsage(u"--version-info " + setting.substr(0, equals) + u" has " +
                     Decimal(static_cast<int64_t>(setting.size() - equals - 1)) + u" characters, more than the " +
                     Decimal(kMaxVersionValueLength) + u" a version string may have");
      try {
        CheckVersionSetting(parsed.VersionInfo.back());
      } catch (const EVersionInfoError& e) {
        throw EUsage(e.Message());
      }
    } else if (arg == u"--version-language") {
      try {
        parsed.VersionLanguage = ParseVersionLanguage(value());
      } catch (const EVersionInfoError& e) {
        throw EUsage(e.Message());
      }
    } else if (arg == u"--store") {
      parsed.Store = true;
    } else if (arg == u"--launcher") {
      OnlyOnce(haveLauncher, arg);
      parsed.Launcher = value();
    } else if (arg == u"--exclude") {
      parsed.Exclude.push_back(value());
    } else if (arg == u"--include-all") {
      parsed.IncludeAll = true;
    } else if (arg == u"--follow-links") {
      parsed.FollowLinks = true;
    } else if (arg == u"-j" || arg == u"--jobs") {
      OnlyOnce(haveJobs, u"-j");
      const String count = value();
      if (!ParseThreadCount(count, parsed.Threads))
        throw EUsage(arg + u" takes a whole number from 1 to 999, not \"" + count + u"\"");
    } else if (arg.size() > 1 && arg[0] == u'-') {
      throw EUsage(u"unknown option " + arg);
    } else if (parsed.Folder.empty()) {
      parsed.Folder = arg;
    } else {
      throw EUsage(u"one FOLDER only (a second: \"" + arg + u"\")");
    }
  }
  if (parsed.Help || parsed.Version) return parsed;
  if (parsed.Folder.empty()) throw EUsage(u"no FOLDER given");
  if (haveOutput && parsed.Output.empty()) throw EUsage(u"an empty output name (-o OUTPUT.exe)");
  // On Windows "x.exe:name" is a stream of x.exe, which no launcher can be.
  if (rtl::PathDelim == u'\\' && StreamColon(parsed.Output))
    throw EUsage(u"-o \"" + parsed.Output + u"\": a \":\" past the drive names a file's stream, not a file");
  if (!haveOutput) parsed.Output = DefaultOutput(parsed.Folder);
  // What the options alone put into the version information must fit in it.
  try {
    VersionResourceData(MakeVersionInfo(parsed.VersionInfo, parsed.Title.value_or(u""), rtl::ExtractFileName(parsed.Output),
                                        parsed.VersionLanguage));
  } catch (const EVersionInfoError& e) {
    throw EUsage(e.Message() + u": shorten --title (FileDescription and ProductName take it twice) or --version-info");
  }
  return parsed;
}

// Defined at the end of the file, once for Windows and once for other systems.
String ProgramPath();

// DefaultLauncher: beside this tool, else where the install puts it (bin/../share/brisolt), else
// where the presets build it (build/win32/launcher), seen from build/win32/tools or build/native/tools.
String DefaultLauncher() {
  const String tools = rtl::ExtractFileDir(ProgramPath());
  const String build = rtl::ExtractFileDir(tools);
  const String launcherDir = rtl::PathCombine(u"launcher", kLauncherName);
  const std::vector<String> candidates = {
      rtl::PathCombine(tools, kLauncherName),
      rtl::PathCombine(rtl::PathCombine(rtl::PathCombine(build, u"share"), u"brisolt"), kLauncherName),
      rtl::PathCombine(build, launcherDir),
      rtl::PathCombine(rtl::PathCombine(rtl::ExtractFileDir(build), u"win32"), launcherDir),
  };
  String searched;
  for (const String& candidate : candidates) {
    if (rtl::FileExists(candidate)) return candidate;
    searched += (searched.empty() ? u"" : u", ") + candidate;
  }
  throw EPublishError(u"no launcher found beside brisolt-pack or where it is installed (looked for " + searched +
                      u"); give one with --launcher PATH");
}

// The buffer is sized from the open stream, and the share mode asks that nobody writes to the file
// between taking the size and reading.
TBytes ReadWholeFile(const String& path) {
  rtl::TFileStream file(path, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  TBytes bytes(static_cast<size_t>(file.Size()));
  file.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

// TProgressLine: "files and bytes" on one rewritten line of a terminal, once a run takes long
// enough to want it, at most ten times a second.
class TProgressLine {
 public:
  // The clock starts with the object, so the half second before the first drawing counts from
  // here. When standard error is no terminal, shown_ stays false and nothing is ever drawn.
  TProgressLine() : shown_(StandardErrorIsTerminal()), start_(std::chrono::steady_clock::now()) {}
  void operator()(const TPackProgress& p) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // The update that completes a stage skips the 100 ms limit, so the line does not stop at, say,
    // 39 of 40 files. The first half second applies to it all the same.
    const bool last = p.FilesDone == p.FilesTotal;
    if (now - start_ < std::chrono::milliseconds(500) || (!last && now - last_ < std::chrono::milliseconds(100))) return;
    last_ = now;
    const String line = String(u"\rbrisolt-pack: ") + (p.Stage == psChoosing ? u"compressing " : u"packing ") +
                        Decimal(p.FilesDone) + u" of " + Decimal(p.FilesTotal) + u" files, " + Mebibytes(p.BytesDone) +
                        u" of " + Mebibytes(p.BytesTotal) + u" MiB";
    // The carriage return goes back over the old line, and blanks cover what a shorter one would
    // leave: after a line of 60, one of 57 gets 3 blanks. The sizes are unsigned, so the
    // comparison keeps the difference from wrapping round.
    Print(stderr, line + String(width_ > line.size() ? width_ - line.size() : 0, u' '));
    width_ = line.size();
    drawn_ = true;
  }
  // Blanks the line and returns to its start, so that the next output begins on an empty line.
  // Resetting drawn_ makes a second call, such as the destructor's after Pack's own, do nothing.
  void Clear() {
    if (drawn_) Print(stderr, u"\r" + String(width_, u' ') + u"\r");
    drawn_ = false;
  }
  // When Pack throws, this runs before Run's handler prints, so the error message does not land
  // behind the progress text.
  ~TProgressLine() { Clear(); }

 private:
  bool shown_;
  bool drawn_ = false;
  size_t width_ = 0;
  std::chrono::steady_clock::time_point start_, last_;
};

// SourceDateEpoch: $SOURCE_DATE_EPOCH, when set, as seconds since 1970.
std::optional<int64_t> SourceDateEpoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  // An empty variable counts as unset.
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  const long long seconds = std::strtoll(value, &end, 10);
  // Parsing must have reached the end of the text: "12x" stops at "x" and is refused, as is "-1".
  if (*end != 0 || seconds < 0)
    throw EPublishError(u"SOURCE_DATE_EPOCH is \"" + rtl::FromUtf8(value) + u"\", not a count of seconds since 1970");
  return seconds;
}

int Pack(const TArguments& args) {
  // Before anything is read or written: an output that would replace a device, a FIFO or a folder.
  rtl::TReplacementFile::CheckTarget(args.Output);
  if (!rtl::DirectoryExists(args.Folder)) throw EPublishError(u"no folder \"" + args.Folder + u"\"");
  const String launcherPath = args.Launcher ? *args.Launcher : DefaultLauncher();
  rtl::TFileStream launcher(launcherPath, rtl::fmOpenRead | rtl::fmShareDenyWrite);
  try {
    CheckLauncher(launcher, args.Form);
  } catch (const EPublishError& e) {
    throw EPublishError(u"\"" + launcherPath + u"\": " + MessageStart(e.Message()));
  }
  CheckOutput(args.Output, launcherPath, {});
  CheckViewer(args.Folder);

  TPackOptions options;
  options.FirstNames = {kPackageConfigName, kViewerName};
  options.Threads = args.Threads;
  options.Exclude = args.Exclude;
  options.IncludeAll = args.IncludeAll;
  options.FollowLinks = args.FollowLinks;
  // An output that exists is refused below, if it is a packed file; one to be is not packed.
  if (!rtl::PathFacts(args.Output).Exists) options.LeaveOut = PathBelowFolder(args.Folder, args.Output);
  options.SourceDateEpoch = SourceDateEpoch();
  TPackPlan plan = ListFolder(args.Folder, options);
  for (const String& glob : plan.UnmatchedExcludes) PrintWarning(u"--exclude " + Quoted(glob) + u": matched nothing");
  if (!plan.Find(kViewerName)) {
    for (const String& glob : args.Exclude)
      if (MatchesGlob(glob, kViewerName))
        throw EPublishError(String(kViewerName) + u" is left out by --exclude " + Quoted(glob) +
                            u", and the package needs it at its root");
    throw EPublishError(u"\"" + args.Folder + u"\" has no " + kViewerName + u" at its root");
  }
  CheckOutput(args.Output, launcherPath, plan);

  if (args.Title) SetPackageTitle(plan, *args.Title);
  const TPackItem* config = plan.Find(kPackageConfigName);
  if (!config) {
    if (args.Form == pfResource)
      throw EPublishError(u"\"" + args.Folder + u"\" has no execonfig.xml, which the resource form needs (the launcher "
                          u"reads its title first); add one, give --title, or use --form appended");
    Print(stderr, u"brisolt-pack: warning: \"" + args.Folder + u"\" has no execonfig.xml; the package has no title\n");
  } else if (args.Form == pfResource) {
    try {
      rtl::Utf8Decode(config->InMemory ? config->Content : ReadWholeFile(config->SourcePath));
    } catch (const rtl::EEncodingError&) {
      throw EPublishError(config->SourcePath + u" is not UTF-8 text: the launcher of the resource form could not read "
                          u"its title");
    }
  }

  TLauncherResources resources;
  if (args.Icon) {
    const rtl::TPathFacts icon = rtl::PathFacts(*args.Icon);
    if (icon.Exists && !icon.IsFile) throw EPublishError(u"--icon \"" + *args.Icon + u"\": not a regular file");
    resources.Icon = ReadIconFile(ReadWholeFile(*args.Icon), *args.Icon);
  }
  // The version information takes the title the launcher reads.
  String title;
  if (config) {
    try {
      const TBytes content = config->InMemory ? config->Content : ReadWholeFile(config->SourcePath);
      title = PackageTitleOf(content);
      const String text = rtl::Utf8Decode(content);
      if (title.empty() && text.find(u"<title>") != String::npos && text.find(u"<title><![CDATA[") == String::npos)
        PrintWarning(config->SourcePath + u": the title is not in a CDATA section (<title><![CDATA[...]]></title>), so "
                     u"the launcher and the version information take none from it");
    } catch (const rtl::EEncodingError&) {
    }
  }
  resources.Version = MakeVersionInfo(args.VersionInfo, title, rtl::ExtractFileName(args.Output), args.VersionLanguage);
  try {
    VersionResourceData(resources.Version);
  } catch (const EVersionInfoError& e) {
    throw EPublishError(e.Message() + u": execonfig.xml's title goes into FileDescription and ProductName; shorten it, or "
                        u"give those two with --version-info");
  }
  for (const String& warning : resources.Version.Warnings) PrintWarning(warning);

  TProgressLine progress;
  const auto report = [&progress](const TPackProgress& p) { progress(p); };
  ChooseMethods(plan, args.Store, report);
  CheckPackageSize(plan.ArchiveSize(), args.Form);

  std::optional<rtl::TReplacementFile> output;
  try {
    output.emplace(args.Output);
  } catch (const rtl::EFCreateError& e) {
    if (e.ErrorCode() == 0) throw;
    const String folder = rtl::ExtractFileDir(args.Output);
    throw EPublishError(u"cannot write \"" + args.Output + u"\": no new file can be made in its folder \"" +
                        (folder.empty() ? String(u".") : folder) + u"\". " + rtl::SysErrorMessage(e.ErrorCode()));
  }
  TPublishResult result;
  try {
    result = WriteLauncher(launcher, plan, args.Form, output->Stream(), report, resources);
    output->Commit();
  } catch (const EZipException& e) {
    if (e.Message() != zipmsg::kErrorWriting) throw;
    throw EPublishError(u"cannot write \"" + args.Output + u"\" (is its disk full?): " + e.Message());
  } catch (const rtl::EWriteError& e) {
    throw EPublishError(u"cannot write \"" + args.Output + u"\" (is its disk full?): " + e.Message());
  }
  progress.Clear();

  String line = args.Output + u": " + (args.Form == pfResource ? u"resource form, " : u"appended form, ") +
                Decimal(result.OutputSize) + u" bytes, " + Decimal(result.EntryCount) + u" entries";
  if (args.Form == pfAppended) line += u"; cannot be signed (use --form resource for that)";
  if (plan.LeftOut > 0)
    line += u"; " + Decimal(plan.LeftOut) + (plan.LeftOut == 1 ? u" file or folder" : u" files and folders") + u" left out (" +
            (args.IncludeAll ? u"--exclude" : u"version control and system files unless --include-all, and --exclude") + u")";
  Print(stdout, line + u"\n");
  return 0;
}

int Run(const std::vector<String>& args) {
  rtl::RemoveTemporaryFilesOnInterrupt();  // an interrupted pack leaves no temporary file
  rtl::SetWarningHandler(PrintWarning);
  try {
    const TArguments parsed = ParseArguments(args);
    if (parsed.Help) {
      Print(stdout, String(kHelp) + u"\n");
      return 0;
    }
    if (parsed.Version) {
      Print(stdout, u"brisolt-pack " BRISOLT_VERSION u"\n");
      return 0;
    }
    return Pack(parsed);
  } catch (const EUsage& e) {
    Print(stderr, u"brisolt-pack: " + Said(MessageStart(e.Message())) + u" (brisolt-pack --help shows how)\n");
    return 2;
  } catch (const rtl::Exception& e) {
    Print(stderr, u"brisolt-pack: " + Said(MessageStart(e.Message())) + u"\n");
  } catch (const std::exception& e) {
    Print(stderr, u"brisolt-pack: " + Said(MessageStart(rtl::FromUtf8(e.what()))) + u"\n");
  }
  return 1;
}

}  // namespace

#ifdef _WIN32
#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {
// GetModuleFileNameW cuts a path that does not fit and returns the buffer's size, so only a
// smaller length means the path is whole. Otherwise the buffer doubles, from 260 to 520 and on,
// and the call is repeated.
String ProgramPath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) throw rtl::LastOSError();
    if (length < buffer.size()) return String(reinterpret_cast<const char16_t*>(buffer.data()), length);
    buffer.resize(buffer.size() * 2);
  }
}
}  // namespace

// Arguments arrive as UTF-16; output goes out as UTF-8 bytes, unchanged (binary mode keeps "\n").
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<String> args;
  // Starts at 1 to skip the program's own name. The cast holds because wchar_t is a 16-bit UTF-16
  // unit on Windows.
  for (int i = 1; i < argc; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  const int code = Run(args);
  // Started from Explorer (a folder dropped on it), the console is ours alone and closes with us:
  // wait, so that the publisher can read what happened.
  DWORD processes[2];
  // The call returns how many processes share the console, even when the array is too small for
  // them. Started from a command prompt, the shell counts too, giving 2 or more and no wait; 0
  // means failure or no console, and does not wait either.
  if (GetConsoleProcessList(processes, 2) == 1) {
    Print(stderr, u"Press any key to close this window.");
    _getwch();
  }
  return code;
}
#else
#include <unistd.h>

#include <climits>

namespace {
// readlink writes no terminating zero, so the text is built from the returned length. On failure
// the result is empty and no exception is thrown.
String ProgramPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? rtl::FromUtf8(std::string_view(path, static_cast<size_t>(length))) : String();
}
}  // namespace

// Arguments arrive as bytes; a title must be UTF-8 text, as it goes into execonfig.xml.
int main(int argc, char** argv) {
  std::vector<String> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    // Decoded before Run, so this failure prints its own message and returns the
    // wrong-command-line code itself. The number in the message counts from 1, the first argument
    // after the program's name.
    try {
      args.push_back(rtl::Utf8Decode(reinterpret_cast<const uint8_t*>(arg.data()), arg.size()));
    } catch (const rtl::EEncodingError&) {
      Print(stderr, u"brisolt-pack: argument " + Decimal(i) + u" is not UTF-8 text\n");
      return 2;
    }
  }
  return Run(args);
}
#endif
