// Leftover maker: leaves what killed runs leave, for the launcher's end-to-end tests of the sweep:
// COUNT extraction folders in the temporary folder, each recorded as a run records its folder and
// holding a few files, and their records, which stay when this program ends (as a killed run's do).
// Each folder's path goes to standard output, one a line.
//
// Usage: LeftoverMaker COUNT
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "launcher/Leftovers.h"
#include "launcher/Package.h"
#include "rtl/Files.h"
#include "rtl/Streams.h"

using namespace azip;

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const long count = std::wcstol(argv[1], nullptr, 10);
  try {
    std::vector<std::unique_ptr<TRunRecord>> records;
    for (long i = 0; i < count; ++i) {
      records.push_back(std::make_unique<TRunRecord>());
      const TExtractionFolder folder = NewExtractionFolder(records.back().get());
      if (!folder.Made) return 1;
      for (const char16_t* relative : {u"\\Corvella.exe", u"\\data\\big.bin", u"\\docs\\deep\\page.txt"}) {
        const String path = folder.Path + relative;
        rtl::ForceDirectories(rtl::ExtractFileDir(path));
        rtl::TFileStream file(path, rtl::fmCreate);
        const std::vector<char> bytes(2000, 'x');
        file.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      }
      std::printf("%s\n", rtl::ToUtf8(folder.Path).c_str());
    }
  } catch (const rtl::Exception& failure) {
    std::fprintf(stderr, "%s\n", rtl::ToUtf8(failure.Message()).c_str());
    return 1;
  }
  return 0;
}
