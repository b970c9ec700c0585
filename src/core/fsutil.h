#pragma once
// Small file-system helpers with the error texts the program shows.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zl {

// Whether something exists at path / whether it is a folder (errors count as no).
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);

// Creates dir and its missing parents with `mode` (before umask); existing folders are left as
// they are. Fails when something on the way is not a folder.
Status mkdirAll(const std::string& dir, mode_t mode);

// Writes all of data to fd, retrying short writes; 0 or the errno of the failure.
int writeAllFd(int fd, std::string_view data);

// Creates or truncates path (mode) and writes data to it.
Status writeWholeFile(const std::string& path, std::string_view data, mode_t mode);

using RenameFn = std::function<int(const char*, const char*)>;

// Writes data to path + ".tmp" (exactly `mode`, whatever the umask), flushes it to disk and renames
// it onto path. The old file stays in place unless the rename succeeds; a failed rename removes the
// ".tmp" file.
Status atomicWriteFile(const std::string& path, const std::string& data, mode_t mode,
                       const RenameFn& renameFn = {});

// Opens path for reading only when it is a regular file: the open does not block (a FIFO or a
// device named by a request cannot hold the caller) and anything else is refused as
// "open <path>: 不是普通文件". Returns the descriptor (blocking again) or -1 with `err` set.
int openRegularFile(const std::string& path, std::string& err);

// Reads a whole regular file, refusing files larger than maxBytes.
Result<std::string> readFileLimited(const std::string& path, size_t maxBytes);

std::string errnoText(int err);

// The folder for temporary files: TMPDIR, else /tmp.
std::string tempDir();

}  // namespace zl
