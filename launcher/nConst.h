// nConst: the launcher's texts, each in Chinese and English, and the choice between them by the
// system's default locale.
#pragma once

#include <initializer_list>

#include "rtl/Text.h"

using namespace azip;

// TLocalText: one text in both languages.
struct TLocalText {
  const char16_t* Chinese;
  const char16_t* English;
};

inline constexpr TLocalText txtLoadingStatus{u"正在打开, 请稍后...", u"Loading, please wait..."};
inline constexpr TLocalText txtLoadingCaption{u"加载中", u"Loading"};
inline constexpr TLocalText txtExit{u"退出", u"Exit"};
inline constexpr TLocalText txtInvalidPackage{u"无效的exe文件，请重新发布", u"Invalid exe file, please re-publish"};
inline constexpr TLocalText txtLoadError{u"加载资源错误，请重新发布.", u"Load resource error, please republish again."};

// Failures of the user's machine rather than of the package (launcher/Worker.h); %1 is the folder,
// %2 and %3 the space needed and the space free.
inline constexpr TLocalText txtDiskFull{u"磁盘空间不足：%1 需要 %2，可用 %3", u"Not enough disk space in %1: %2 needed, %3 free"};
inline constexpr TLocalText txtTempNotWritable{u"无法写入临时文件夹：%1", u"The temporary folder cannot be written: %1"};

// IsChineseSystem: true exactly when the system's default locale is 0x0804 (Chinese, PRC); every
// other locale, other Chinese ones included, gets English.
bool IsChineseSystem();

// ChooseText: ChineseText when Flag is true, else EnglishText.
String ChooseText(bool Flag, const String& ChineseText, const String& EnglishText);

// Localised: the text in the system's language, chosen now; each %1, %2, %3 in it replaced by the
// first, second, third of `arguments`.
String Localised(const TLocalText& text, std::initializer_list<String> arguments = {});

// ApplicationTitle: the application's title (its taskbar button, Alt-Tab, the standard error box's
// caption): the loading window's caption, in the system's language.
inline String ApplicationTitle() { return Localised(txtLoadingCaption); }
