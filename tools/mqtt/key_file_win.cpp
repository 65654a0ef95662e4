// Key files on Windows. The agent reads only public keys here, kept in its
// folder under %ProgramData%\OrvanAgent, where a file an administrator
// made cannot be changed by other users; its access list is not checked
// here. The dispatcher, which holds the private key, is a Linux service.
#include <windows.h>

#include <cstdio>

#include "job_keys.h"

namespace orvan::cloud {
namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

}  // namespace

bool KeyFilePrivate(const std::string& path, bool, std::string* why) {
  if (GetFileAttributesW(Wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    *why = "cannot read it";
    return false;
  }
  return true;
}

bool WriteNewPrivateFile(const std::string& path, const std::string& content, std::string* why) {
  // CREATE_NEW: never over an existing key. The folder's permissions are
  // what keep it from others.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = GetLastError() == ERROR_FILE_EXISTS ? "exists already: a key is never written over" : "cannot create it";
    return false;
  }
  DWORD written = 0;
  bool ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
            written == content.size();
  ok = FlushFileBuffers(h) && ok;
  CloseHandle(h);
  if (!ok) {
    *why = "cannot write it";
    DeleteFileW(Wide(path).c_str());
  }
  return ok;
}

std::FILE* OpenKeyFile(const std::string& path) { return _wfopen(Wide(path).c_str(), L"rb"); }

}  // namespace orvan::cloud
