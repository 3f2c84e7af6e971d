// A shared object with the static library linked in, which needs libazip.a's code to be
// position-independent.
#include <azip/AZip.h>

extern "C" int archive_plugin_entry_count(const char* archive) {
  try {
    azip::TZipFile zip;
    zip.Open(azip::rtl::FromUtf8(archive), azip::zmRead);
    return zip.FileCount();
  } catch (const azip::rtl::Exception&) {
    return -1;
  }
}
