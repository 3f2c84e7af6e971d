// Export: AZIP_API marks what the shared library libazip.so exports. The library is built with
// hidden visibility, so that only its API is seen from outside; everything else of it stays its
// own. The static library and the Windows build need no marks.
#pragma once

#if defined(__GNUC__) && !defined(_WIN32)
#define AZIP_API __attribute__((visibility("default")))
#else
#define AZIP_API
#endif
