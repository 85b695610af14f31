// Reading whole files and naming system errors.
//
//   auto text = readWholeFile(path, 16 << 20);
//   if (!text) return fail(text.error().wrap("failed to read the configuration"));
//
// Every reader of a whole file goes through readWholeFile, so that no input can make the plug-in
// hold an unbounded amount of memory: the caller says how large the file may be.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.hpp"

namespace brevik {

// How the first letter of a system error's text is written.
enum class ErrnoCase {
  Lower,  // "no such file or directory", as Go prints it
  AsIs,   // "No such file or directory", as the C library writes it
};

// The C library's text for the errno value `err`.
std::string errnoText(int err, ErrnoCase letterCase = ErrnoCase::Lower);

// Which files readWholeFile accepts.
enum class FileType {
  Any,      // regular files, pipes, character devices (/dev/stdin, a process substitution)
  Regular,  // regular files only
};

// The sentinel at the root of the error for a file larger than the caller's limit.
inline constexpr Sentinel kFileTooLarge{"the file is larger than allowed"};

// The whole content of the file at `path`, at most `maxBytes` bytes.
// Fails with (the root of each chain is the system's own text, as errnoText(e, AsIs)):
//   "open <path>: <text>"                         NotFound for a missing file, else Io
//   "read <path>: <text>", "stat <path>: <text>"  Io
//   "<path>: not a regular file"                  Invalid (FileType::Regular only)
//   "<path>: the file is larger than <n> bytes"   Invalid, is(kFileTooLarge)
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes,
                                                FileType accept = FileType::Any);

}  // namespace brevik
