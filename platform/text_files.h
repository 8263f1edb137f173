// Text files opened in append mode, one open-append-close per entry, with
// every line feed written as carriage return and line feed.
#pragma once

#include <cstddef>

namespace pf {

// Appends `text` to the file at the Windows path `winPath` (translated),
// creating the file when it does not exist. False when the file cannot be
// opened.
bool AppendText(const char *winPath, const char *text);

// The same at this machine's `path`, opened with open(2)'s `flags` added
// (O_NOFOLLOW, say) and created with `mode`. False, with errno's value in
// *err (when given), when the file cannot be opened.
bool AppendTextAt(const char *path, const char *text, int flags, unsigned mode, int *err);

} // namespace pf
