// ZipEntryNames: which entry names a target system takes for the same file, and which names Windows
// cannot hold. The one place that the extractor, the packer and azip ask about names.
//
// Names are decoded entry names ("/" between elements, a trailing "/" for a folder entry). Nothing
// here touches a file system or fails: the answers are plain text rules.
#pragma once

#include <vector>

#include "../rtl/Text.h"

namespace azip {

namespace zipentry {

// TPathRules: how a system takes a path: POSIX (case kept, "/" only) or Windows (case folded, "/" and
// "\" alike, trailing dots and spaces trimmed, device names reserved).
enum class TPathRules { Posix, Windows };

#ifdef _WIN32
inline constexpr TPathRules kHostPathRules = TPathRules::Windows;
#else
inline constexpr TPathRules kHostPathRules = TPathRules::Posix;
#endif

// UpperCaseBmp: the simple upper case of one UTF-16 unit, as Windows folds file names (the Unicode
// simple mapping over the Basic Multilingual Plane; surrogates and unmapped units stay).
AZIP_API char16_t UpperCaseBmp(char16_t c);

// TargetNameKey: the key under which `rules` name the file `entryName` lands on: two names with one
// key are one file there. Elements are split at "/" and "\" alike; empty and "." elements are
// dropped ("a/./b" and "a//b" give "a/b"), and so is a trailing "/"; a ".." element takes back the
// element before it ("a/../b" gives "b", "x/.." the folder itself, ""), and stays only where nothing
// is left to take back (a name that leads outside, which extraction refuses); the elements are
// joined with "/". Under Windows rules each element is also upper-cased (UpperCaseBmp) and loses its trailing
// dots and spaces ("t.html." is "t.html"), unless that would leave nothing.
AZIP_API String TargetNameKey(const String& entryName, TPathRules rules);

// HasShortNameShape: whether an element of `entryName` has the shape of an NTFS short name (8.3:
// at most 8 characters, a "~" and digits at their end, then at most one dot and 3 characters, as in
// "LONGFI~1.TXT", in any case): Windows may take it for another name's long form, a file that no
// folding of names shows.
bool HasShortNameShape(const String& entryName);

// TEntryNameProblem: one name Windows cannot hold as it is, and why (a short text that names the
// character, element or other name concerned).
struct TEntryNameProblem {
  String Name;
  String Reason;
};

// FindWindowsNameProblems: the names of `names` that Windows cannot hold or folds together, each
// once (with its first problem), in the order of `names`:
// - an element that is a device name, with or without an extension, in any case (CON, PRN, AUX,
//   NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9, and COM/LPT with the superscript digits 1 to 3);
// - one of the characters < > : " | ? * \ or a control character (U+0000 to U+001F);
// - an element ending in a dot or a space, or one that is "..";
// - a name that TargetNameKey under Windows rules takes for an earlier one (the later is named):
//   two files, a file and a folder, or two folders spelled differently ("X/" and "x/", also as the
//   folders of other names: "A/b" and "a/c").
// Linear in the names' total length (hashing): 65,535 names take milliseconds.
AZIP_API std::vector<TEntryNameProblem> FindWindowsNameProblems(const std::vector<String>& names);

}  // namespace zipentry

}  // namespace azip
