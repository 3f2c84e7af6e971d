// Warnings: what an operation that succeeded could not finish (a folder that could not be flushed
// after a file was put in place, a backup that could not be removed), told to the program rather
// than thrown, since the operation's result stands.
//
// A program installs its handler once, at its start, to say the text in its own manner (for
// example "azip: warning: " and the text on standard error); without one, the text and a line
// break go to standard error as they are. The handler may be called from any thread.
#pragma once

#include "rtl/Text.h"

namespace azip::rtl {

using TWarningHandler = void (*)(const String& text);

// SetWarningHandler: `handler` receives every warning from now on; nullptr restores the default.
void SetWarningHandler(TWarningHandler handler);

// Warn: passes `text` (one sentence, no line break) to the handler.
void Warn(const String& text);

}  // namespace azip::rtl
