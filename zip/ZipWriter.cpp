// Placeholder until the writing half lands: every writing operation fails.
#include "zip/AZip.h"

void TZipFile::WriteDirectory() { throw EZipException(u"not implemented"); }
