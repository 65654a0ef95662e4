/*
 * Composes a receipt file into printer bytes and writes finished bytes out, printing its own error
 * messages so that a command need only pass on the returned exit code. ComposeReceiptFile gathers
 * the whole input in memory, because the composer takes the document in one piece. Both functions
 * take the command's name for their messages and treat "-" as a standard stream.
 */
#include "receipt_input.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <io.h>
#endif

#include "OrvanReceipt.h"
#include "common.h"
#include "input_file.h"

namespace orvanprn {

namespace {

// "jobs/a.json" gives "jobs" and "a.json" gives an empty string. "/a.json" keeps its slash, or the
// root folder would look like no folder at all.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return "";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

int ComposeReceiptFile(const char* command, const std::string& path, std::string* bytes) {
  InputFile input;
  std::string why;
  if (!input.Open(path, &why)) {
    std::fprintf(stderr, "orvanprn: %s: cannot open %s: %s\n", command, path.c_str(), why.c_str());
    return kExitLocal;
  }
  if (input.is_directory()) {
    std::fprintf(stderr, "orvanprn: %s: cannot read %s: %s\n", command, path.c_str(), std::strerror(EISDIR));
    return kExitLocal;
  }
  std::string json;
  std::vector<char> block(64 * 1024);
  for (;;) {
    const long n = input.Read(block.data(), block.size(), &why);
    if (n < 0) {
      std::fprintf(stderr, "orvanprn: %s: cannot read %s: %s\n", command, input.name().c_str(), why.c_str());
      return kExitLocal;
    }
    if (n == 0) break;
    json.append(block.data(), static_cast<std::size_t>(n));
  }
  const std::string folder = path == "-" ? "" : FolderOf(path);
  OrvanReceipt* receipt = nullptr;
  char error[1024];
  const int got = orvan_receipt_from_json(json.data(), json.size(), folder.c_str(), &receipt, error, sizeof error);
  if (got != ORVAN_OK) {
    std::fprintf(stderr, "orvanprn: %s: %s: %s\n", command, input.name().c_str(), error);
    return got == ORVAN_E_FILE ? kExitLocal : kExitUsage;
  }
  std::size_t size = 0;
  const unsigned char* data = orvan_receipt_bytes(receipt, &size);
  // Copied before the receipt is freed, so *bytes does not depend on it.
  bytes->assign(reinterpret_cast<const char*>(data), size);
  orvan_receipt_free(receipt);
  return kExitOk;
}

int WriteOutput(const char* command, const std::string& path, const std::string& bytes) {
  const bool to_stdout = path == "-";
  std::FILE* f = to_stdout ? stdout : std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "orvanprn: %s: cannot write %s: %s\n", command, path.c_str(), std::strerror(errno));
    return kExitLocal;
  }
#ifdef _WIN32
  // ESC/POS is bytes: no CR before each LF.
  if (to_stdout) ::_setmode(::_fileno(stdout), _O_BINARY);
#endif
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fwrite may only have filled the buffer; a full disk can first show up here.
  const bool flushed = std::fflush(f) == 0;
  const int saved = errno;
  // Standard output is left open. A named file is closed even after a failed write, so its handle
  // does not leak.
  const bool closed = to_stdout || std::fclose(f) == 0;
  if (!wrote || !flushed || !closed) {
    std::fprintf(stderr, "orvanprn: %s: cannot write %s: %s\n", command, to_stdout ? "standard output" : path.c_str(),
                 std::strerror(saved));
    return kExitLocal;
  }
  return kExitOk;
}

}  // namespace orvanprn
