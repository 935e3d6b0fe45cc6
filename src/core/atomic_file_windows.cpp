/*
 * The Win32 way to replace a file: write a temporary beside it, flush, close, then move it over
 * the target. The status doubles as the switch for each later step, so the first error skips the
 * rest and is returned once the temporary is deleted.
 */
#ifdef _WIN32
#include "core/atomic_file.hpp"

#include <windows.h>

#include <algorithm>

namespace korvane {
namespace {

// The first call only measures and the second fills. The length is passed explicitly, so no
// terminator is counted in the size.
std::wstring wide(const std::string& utf8) {
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

Error failure(const std::string& what, const std::string& path) {
  DWORD code = GetLastError();
  std::error_code ec(static_cast<int>(code), std::system_category());
  return Error(what + " " + path + ": " + ec.message(), ec);
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view contents) {
  const std::string temporary = path + ".tmp." + std::to_string(GetCurrentProcessId());
  const std::wstring temporaryW = wide(temporary);
  // Share mode 0 keeps others from opening the temporary while it is written; CREATE_ALWAYS
  // empties a leftover of the same name.
  HANDLE file = CreateFileW(temporaryW.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failure("cannot create", temporary);

  Status written;
  while (written && !contents.empty()) {
    DWORD n = 0;
    // WriteFile counts in a DWORD, so the minimum is taken in size_t before narrowing. 2.5 MiB
    // goes out as 1, 1 and 0.5 MiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), 1 << 20));
    if (!WriteFile(file, contents.data(), chunk, &n, nullptr)) written = failure("cannot write", temporary);
    contents.remove_prefix(n);
  }
  if (written && !FlushFileBuffers(file)) written = failure("cannot sync", temporary);
  // Must come before the move, which fails while this unshared handle is open.
  CloseHandle(file);
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk.
  if (written && !MoveFileExW(temporaryW.c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    written = failure("cannot replace", path);
  if (!written) DeleteFileW(temporaryW.c_str());
  return written;
}

}  // namespace korvane
#endif
