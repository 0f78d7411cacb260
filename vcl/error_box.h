// The application's error boxes.
#pragma once

#include <QString>

namespace vcl {

// Modal box with the critical icon, `text` as plain text and a single OK
// button, titled with QCoreApplication::applicationName() (by default the
// program file's name). Returns when the user has answered it. The whole
// text can be read however long it is: lines break between words, and a
// word wider than the box (a long path) breaks inside rather than being cut.
void ShowErrorBox(const QString& text);

// For failures that leave the program nothing to run (the engine session
// cannot start, so no window is ever shown): a modal critical box titled
// kFatalErrorTitle, then the process exits with status 1 at once: C stdio
// buffers are flushed, but no destructors or exit handlers run.
[[noreturn]] void FatalErrorBox(const QString& text);

inline constexpr const char* kFatalErrorTitle = "Application Error";

}  // namespace vcl
