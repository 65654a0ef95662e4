// Runs under Wine (or Windows) beside OrvanNetPrn.dll and drives it the way a
// point-of-sale program does: load by name, look up every export by name,
// call each through a pointer of the header's type. Every call is checked for
// a balanced stack, so a wrong calling convention or argument size shows.
//
//   dll_probe load                  exports, stack, state right after load
//   dll_probe resources             string 101 and the version block
//   dll_probe print   <address>     raw print channel
//   dll_probe status  <address>     status query and the ten flags, then reload
//   dll_probe info    <address>     device information query
//   dll_probe connect <address> <connect-limit-s>   a print open and a status
//                                   query whose connection cannot be made
//   dll_probe silent  <address>     a status query that gets no reply
//   dll_probe loadas  <file name>   load the module stored under that name
//   dll_probe end <legacy|print|channel> <address> <job file> <send-limit-ms>
//                                   one job through the legacy exports, or
//                                   OrvanPrint.dll's orvan_print or channel,
//                                   with the answer and the end's time
//
// Prints key=value lines for the Linux side to check, and "FAIL ..." for
// each check it makes itself; exits 0 when it made none of those fail.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "OrvanNetPrn.h"
#include "OrvanPrint.h"

namespace {

int g_failures = 0;

void Fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  ++g_failures;
}

void Put(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
}

void Put(const std::string& key, long long value) { Put(key, std::to_string(value)); }

// Bytes as two hex digits each, so any content survives the trip to Linux.
std::string Hex(const void* data, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
  return s;
}

// ------------------------------------------------------------ stack checks

// Reads esp right before the call sequence starts and right after it has
// ended; for a stdcall callee that removes exactly its arguments the two are
// equal. The probe is built with a frame pointer, so its own locals stay
// reachable even when a callee leaves esp wrong.
#define ORVAN_ESP(var) __asm__ __volatile__("movl %%esp, %0" : "=r"(var) : : "memory")

#define CHECKED_CALL(result, name, call)           \
  do {                                             \
    std::uint32_t esp_before_ = 0, esp_after_ = 0; \
    ORVAN_ESP(esp_before_);                        \
    result = (call);                               \
    ORVAN_ESP(esp_after_);                         \
    StackBalanced(name, esp_before_, esp_after_);  \
  } while (0)

std::map<std::string, int> g_unbalanced;

bool StackBalanced(const std::string& name, std::uint32_t before, std::uint32_t after) {
  if (before == after) return true;
  g_unbalanced[name] = static_cast<int>(after - before);
  return false;
}

// The check must be able to fail: a function that leaves its arguments on
// the stack, called as if it removed them, has to be caught.
extern "C" __attribute__((noinline, cdecl)) std::int32_t CdeclPair(std::int32_t a, std::int32_t b) {
  return a + b;
}

__attribute__((noinline)) bool CheckerCatchesWrongConvention() {
  using AsStdcall = std::int32_t(__stdcall*)(std::int32_t, std::int32_t);
  AsStdcall volatile wrong = reinterpret_cast<AsStdcall>(reinterpret_cast<void*>(&CdeclPair));
  std::int32_t r = 0;
  CHECKED_CALL(r, "self-test", wrong(2, 3));
  const bool caught = g_unbalanced.count("self-test") == 1 && r == 5;
  g_unbalanced.erase("self-test");
  return caught;  // the epilogue restores esp from the frame pointer
}

// --------------------------------------------------------------- exports

struct Api {
  HMODULE module = nullptr;
  decltype(&KasoNetWriteOpen) WriteOpen = nullptr;
  decltype(&KasoNetWrite) Write = nullptr;
  decltype(&KasoNetWriteClose) WriteClose = nullptr;
  decltype(&KasoNetGetStatus) GetStatus = nullptr;
  decltype(&IsSingularity) Flags[10] = {};
  decltype(&GetManufacturerInfo) ManufacturerInfo = nullptr;
  decltype(&NetGetPrinterIP) PrinterIP = nullptr;
};

const char* const kFlagNames[10] = {
    "IsSingularity", "IsPaperEnd", "IsPaperNearEnd", "IsCoverOpen", "IsCashdrawerOpen",
    "IsCuterError", "PrinterBusy", "RunFeedKey", "ExistRestoreError", "ExistAutoRestoreError",
};

// Argument bytes of each export, for the decorated names that must not exist.
const std::pair<const char*, int> kExports[16] = {
    {"KasoNetWriteOpen", 12}, {"KasoNetWrite", 8}, {"KasoNetWriteClose", 0},
    {"KasoNetGetStatus", 16}, {"IsSingularity", 4}, {"IsPaperEnd", 4}, {"IsPaperNearEnd", 4},
    {"IsCoverOpen", 4}, {"IsCashdrawerOpen", 4}, {"IsCuterError", 4}, {"PrinterBusy", 4},
    {"RunFeedKey", 4}, {"ExistRestoreError", 4}, {"ExistAutoRestoreError", 4},
    {"GetManufacturerInfo", 16}, {"NetGetPrinterIP", 4},
};

template <typename F>
void Find(HMODULE m, const char* name, F* out) {
  FARPROC p = GetProcAddress(m, name);
  if (p == nullptr) Fail(std::string("no export ") + name);
  *out = reinterpret_cast<F>(reinterpret_cast<void*>(p));
}

bool Load(Api* api) {
  // By name, as callers do: the loader finds it beside this program.
  api->module = LoadLibraryW(L"OrvanNetPrn.dll");
  if (api->module == nullptr) {
    Fail("LoadLibrary OrvanNetPrn.dll: error " + std::to_string(GetLastError()));
    return false;
  }
  Find(api->module, "KasoNetWriteOpen", &api->WriteOpen);
  Find(api->module, "KasoNetWrite", &api->Write);
  Find(api->module, "KasoNetWriteClose", &api->WriteClose);
  Find(api->module, "KasoNetGetStatus", &api->GetStatus);
  for (int i = 0; i < 10; ++i) Find(api->module, kFlagNames[i], &api->Flags[i]);
  Find(api->module, "GetManufacturerInfo", &api->ManufacturerInfo);
  Find(api->module, "NetGetPrinterIP", &api->PrinterIP);
  return g_failures == 0;
}

void PutFlags(const Api& api, const std::string& prefix) {
  for (int i = 0; i < 10; ++i) {
    std::int32_t r = -2;
    // Any value may be passed; the argument is removed either way.
    CHECKED_CALL(r, kFlagNames[i], api.Flags[i](static_cast<std::int32_t>(0x5A5A0000 + i)));
    Put(prefix + kFlagNames[i], r);
  }
}

std::int64_t MsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The hex text up to the first byte the call did not write.
std::string Written(const char* buffer, std::size_t size, char fill) {
  std::size_t n = 0;
  while (n < size && buffer[n] != fill) ++n;
  return std::string(buffer, n);
}

// ------------------------------------------------------------- scenarios

int ScenarioLoad() {
  if (!CheckerCatchesWrongConvention()) Fail("the stack check does not catch a cdecl callee");
  Api api;
  if (!Load(&api)) return 1;
  for (const auto& e : kExports) {
    const std::string plain = e.first;
    for (const std::string& decorated : {"_" + plain + "@" + std::to_string(e.second),
                                         plain + "@" + std::to_string(e.second), "_" + plain}) {
      if (GetProcAddress(api.module, decorated.c_str()) != nullptr) Fail("decorated export " + decorated);
    }
  }

  // Right after load: no channel, an all-zero status. None of these calls
  // sends anything.
  PutFlags(api, "flag.");
  std::int32_t r = -2;
  CHECKED_CALL(r, "KasoNetWriteClose", api.WriteClose());
  Put("close", r);
  char text[] = "XYZ";
  CHECKED_CALL(r, "KasoNetWrite", api.Write(text, 3));
  Put("write.unopened", r);
  Put("write.unopened.text", Hex(text, sizeof text));
  CHECKED_CALL(r, "KasoNetWriteOpen", api.WriteOpen("", 1, 1));
  Put("open.empty", r);
  char hex[16] = {};
  CHECKED_CALL(r, "KasoNetGetStatus", api.GetStatus("", hex, 1, 1));
  Put("status.empty", r);
  char first[811] = {}, second[779] = {};
  CHECKED_CALL(r, "GetManufacturerInfo", api.ManufacturerInfo("", first, second, 1));
  Put("info.empty", r);
  CHECKED_CALL(r, "NetGetPrinterIP", api.PrinterIP(nullptr));  // a null list sends nothing
  Put("discover.null", r);
  return 0;
}

// Walks the raw version block to list the keys of one string table, so that
// nothing beyond the expected fields can hide in it.
struct VersionNode {
  std::wstring key;
  const unsigned char* value = nullptr;
  std::size_t value_bytes = 0;
  const unsigned char* children = nullptr;
  const unsigned char* end = nullptr;
};

std::size_t Align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

bool ReadNode(const unsigned char* base, const unsigned char* at, const unsigned char* limit,
              VersionNode* node) {
  if (limit - at < 6) return false;
  WORD length, value_length, type;
  std::memcpy(&length, at, 2);
  std::memcpy(&value_length, at + 2, 2);
  std::memcpy(&type, at + 4, 2);
  if (length < 6 || length > limit - at) return false;
  node->end = at + length;
  const unsigned char* p = at + 6;
  node->key.clear();
  for (;;) {
    if (node->end - p < 2) return false;
    wchar_t c = 0;
    std::memcpy(&c, p, 2);
    p += 2;
    if (c == 0) break;
    node->key += c;
  }
  p = base + Align4(static_cast<std::size_t>(p - base));
  node->value = p;
  node->value_bytes = type == 1 ? value_length * 2u : value_length;  // text values count characters
  if (node->value_bytes > static_cast<std::size_t>(node->end - p)) node->value_bytes = 0;
  node->children = base + Align4(static_cast<std::size_t>(p + node->value_bytes - base));
  if (node->children > node->end) node->children = node->end;
  return true;
}

std::vector<VersionNode> Children(const unsigned char* base, const VersionNode& parent) {
  std::vector<VersionNode> out;
  const unsigned char* p = parent.children;
  while (p < parent.end) {
    VersionNode n;
    if (!ReadNode(base, p, parent.end, &n)) break;
    out.push_back(n);
    p = base + Align4(static_cast<std::size_t>(n.end - base));
  }
  return out;
}

BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
  return TRUE;
}

int ScenarioResources() {
  Api api;
  if (!Load(&api)) return 1;

  // String 101, from the module's own string table, in Chinese (PRC) only.
  const std::wstring expected_message =
      L"Windows \u901A\u4FE1\u7AEF\u53E3\u521D\u59CB\u5316\u5931\u8D25\u3002";
  wchar_t message[256] = {};
  const int n = LoadStringW(api.module, 101, message, 256);
  const std::string message_utf8 = Utf8(std::wstring(message, n > 0 ? static_cast<std::size_t>(n) : 0));
  Put("string101", Hex(message_utf8.data(), message_utf8.size()));
  if (std::wstring(message) != expected_message) Fail("string 101 differs");
  const LPCWSTR block = MAKEINTRESOURCEW(101 / 16 + 1);
  if (FindResourceExW(api.module, MAKEINTRESOURCEW(6), block, MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED)) ==
      nullptr)
    Fail("string 101 is not in a Chinese (PRC) string table");
  std::vector<WORD> languages;
  EnumResourceLanguagesW(api.module, MAKEINTRESOURCEW(6), block, CollectLanguage,
                         reinterpret_cast<LONG_PTR>(&languages));
  Put("string101.languages", static_cast<long long>(languages.size()));
  if (languages.size() != 1) Fail("string 101 exists in more than one language");

  // The version block, read the way Explorer reads it: from the file.
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(api.module, path, MAX_PATH);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (size == 0) {
    Fail("no version block");
    return 1;
  }
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(path, 0, size, info.data())) {
    Fail("version block unreadable");
    return 1;
  }

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_len = 0;
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_len) || fixed == nullptr ||
      fixed_len < sizeof(VS_FIXEDFILEINFO)) {
    Fail("no fixed version info");
    return 1;
  }
  const struct {
    const char* what;
    DWORD got, want;
  } fixed_checks[] = {
      {"signature", fixed->dwSignature, 0xFEEF04BD},
      {"file version high", fixed->dwFileVersionMS, 0x00010002},
      {"file version low", fixed->dwFileVersionLS, 0x00000000},
      {"product version high", fixed->dwProductVersionMS, 0x00010002},
      {"product version low", fixed->dwProductVersionLS, 0x00000000},
      {"file flags", fixed->dwFileFlags & fixed->dwFileFlagsMask, 0},
      {"file OS", fixed->dwFileOS, VOS__WINDOWS32},
      {"file type", fixed->dwFileType, VFT_DLL},
  };
  for (const auto& c : fixed_checks) {
    Put(std::string("fixed.") + c.what, static_cast<long long>(c.got));
    if (c.got != c.want) Fail(std::string("fixed info ") + c.what);
  }

  WORD* translation = nullptr;
  UINT translation_len = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                      &translation_len) ||
      translation_len != 4 || translation[0] != 0x0409 || translation[1] != 1200)
    Fail("translation is not exactly 0x409, 1200");

  const std::map<std::wstring, std::wstring> expected = {
      {L"Comments", L""},
      {L"CompanyName", L""},
      {L"FileDescription", L"OrvanNetPrn DLL"},
      {L"FileVersion", L"1.20"},
      {L"InternalName", L"OrvanNetPrn"},
      {L"LegalTrademarks", L""},
      {L"OriginalFilename", L"OrvanNetPrn.DLL"},
      {L"PrivateBuild", L""},
      {L"ProductName", L"OrvanNetPrn Dynamic Link Library"},
      {L"ProductVersion", L"1.20"},
      {L"SpecialBuild", L""},
  };
  for (const auto& e : expected) {
    const std::wstring query = L"\\StringFileInfo\\040904b0\\" + e.first;
    wchar_t* value = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &len)) {
      Fail("version string missing: " + Utf8(e.first));
      continue;
    }
    std::wstring got = (value != nullptr && len > 0) ? std::wstring(value) : std::wstring();
    Put("version." + Utf8(e.first), Utf8(got));
    if (got != e.second) Fail("version string " + Utf8(e.first));
  }

  // Exactly those keys, in exactly one table.
  VersionNode root;
  const unsigned char* base = info.data();
  if (!ReadNode(base, base, base + info.size(), &root) || root.key != L"VS_VERSION_INFO") {
    Fail("version block root unreadable");
    return 1;
  }
  int tables = 0;
  for (const VersionNode& section : Children(base, root)) {
    if (section.key != L"StringFileInfo") continue;
    for (const VersionNode& table : Children(base, section)) {
      ++tables;
      Put("version.table", Utf8(table.key));
      std::map<std::wstring, int> keys;
      for (const VersionNode& value : Children(base, table)) keys[value.key]++;
      for (const auto& k : keys)
        if (expected.count(k.first) == 0 || k.second != 1) Fail("unexpected version string " + Utf8(k.first));
      for (const auto& e : expected)
        if (keys.count(e.first) == 0) Fail("version string not in the table: " + Utf8(e.first));
      if (table.key != L"040904b0") Fail("string table " + Utf8(table.key));
    }
  }
  if (tables != 1) Fail("string tables in the version block: " + std::to_string(tables));
  return 0;
}

int ScenarioPrint(const char* address) {
  Api api;
  if (!Load(&api)) return 1;
  std::int32_t r = -2;
  CHECKED_CALL(r, "KasoNetWriteOpen", api.WriteOpen(address, 5, 5));
  Put("open", r);
  // The last character becomes a line feed in place, and length + 1 bytes go
  // out: "ABC", 3 puts "AB\n\0" on the wire.
  char abc[] = "ABC";
  CHECKED_CALL(r, "KasoNetWrite", api.Write(abc, 3));
  Put("write1", r);
  Put("write1.text", Hex(abc, sizeof abc));
  char line[] = "line";
  CHECKED_CALL(r, "KasoNetWrite", api.Write(line, 2));
  Put("write2", r);
  Put("write2.text", Hex(line, sizeof line));
  char nothing[] = "Q";
  CHECKED_CALL(r, "KasoNetWrite", api.Write(nothing, 0));
  Put("write3", r);
  Put("write3.text", Hex(nothing, sizeof nothing));
  CHECKED_CALL(r, "KasoNetWriteClose", api.WriteClose());
  Put("close", r);
  char after[] = "late";
  CHECKED_CALL(r, "KasoNetWrite", api.Write(after, 4));
  Put("write.closed", r);

  // A second receipt on a new connection.
  CHECKED_CALL(r, "KasoNetWriteOpen", api.WriteOpen(address, 5, 5));
  Put("reopen", r);
  char receipt[] = "Total 12.50#";
  CHECKED_CALL(r, "KasoNetWrite", api.Write(receipt, 12));
  Put("write4", r);
  CHECKED_CALL(r, "KasoNetWriteClose", api.WriteClose());
  Put("close2", r);
  return 0;
}

int ScenarioStatus(const char* address) {
  Api api;
  if (!Load(&api)) return 1;
  char hex[2048 + 16];
  std::memset(hex, '#', sizeof hex);
  std::int32_t r = -2;
  CHECKED_CALL(r, "KasoNetGetStatus", api.GetStatus(address, hex, 5, 5));
  Put("status", r);
  Put("status.hex", Written(hex, sizeof hex, '#'));
  PutFlags(api, "flag.");

  // Unloaded and loaded again, the module starts afresh: all-zero status.
  if (!FreeLibrary(api.module)) Fail("FreeLibrary");
  if (GetModuleHandleW(L"OrvanNetPrn.dll") != nullptr) Fail("still loaded after FreeLibrary");
  Api again;
  if (!Load(&again)) return 1;
  PutFlags(again, "reload.");
  CHECKED_CALL(r, "KasoNetWriteClose", again.WriteClose());
  Put("reload.close", r);
  return 0;
}

int ScenarioInfo(const char* address) {
  Api api;
  if (!Load(&api)) return 1;
  char first[811], second[779];
  std::memset(first, '#', sizeof first);
  std::memset(second, '#', sizeof second);
  std::int32_t r = -2;
  CHECKED_CALL(r, "GetManufacturerInfo", api.ManufacturerInfo(address, first, second, 5));
  Put("info", r);
  // Each text with its NUL, and nothing written past it.
  const std::string a = Written(first, sizeof first, '#');
  const std::string b = Written(second, sizeof second, '#');
  Put("info.first", Hex(a.data(), a.size()));
  Put("info.second", Hex(b.data(), b.size()));
  return 0;
}

int ScenarioConnect(const char* address, int limit_s) {
  Api api;
  if (!Load(&api)) return 1;
  std::int32_t r = -2;
  auto t = std::chrono::steady_clock::now();
  CHECKED_CALL(r, "KasoNetWriteOpen", api.WriteOpen(address, limit_s, 1));
  Put("open", r);
  Put("open.ms", MsSince(t));
  char hex[64];
  std::memset(hex, '#', sizeof hex);
  t = std::chrono::steady_clock::now();
  CHECKED_CALL(r, "KasoNetGetStatus", api.GetStatus(address, hex, limit_s, 1));
  Put("status", r);
  Put("status.ms", MsSince(t));
  Put("status.hex", Written(hex, sizeof hex, '#'));
  return 0;
}

int ScenarioSilent(const char* address) {
  Api api;
  if (!Load(&api)) return 1;
  char hex[64];
  std::memset(hex, '#', sizeof hex);
  std::int32_t r = -2;
  const auto t = std::chrono::steady_clock::now();
  // A receive limit of 1 s does not shorten the fixed wait for the reply.
  CHECKED_CALL(r, "KasoNetGetStatus", api.GetStatus(address, hex, 5, 1));
  Put("status", r);
  Put("status.ms", MsSince(t));
  return 0;
}

// Loads the module under the given file name and reports whether the load
// went through; run beside the stand-in ws2_32 and user32, which report the
// socket start and the message box themselves.
int ScenarioLoadAs(const char* file_name) {
  std::wstring name;
  for (const char* c = file_name; *c; ++c) name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
  SetLastError(0);
  HMODULE m = LoadLibraryW(name.c_str());
  const DWORD error = GetLastError();
  Put("loaded", m != nullptr ? 1 : 0);
  Put("load.error", m != nullptr ? 0 : static_cast<long long>(error));
  if (m != nullptr) {
    // A load that went through still has its exports.
    if (GetProcAddress(m, "KasoNetGetStatus") == nullptr) Fail("no KasoNetGetStatus after load");
    FreeLibrary(m);
  } else if (GetModuleHandleW(name.c_str()) != nullptr) {
    Fail("module left loaded after a failed load");
  }
  return 0;
}

// One job to the end, as a till sends it: the bytes of JOB_FILE through the
// path named, with the send limit given (whole seconds for the legacy
// exports, at least 1). "result" is OrvanPrint's answer (0 for the legacy
// exports when each of their calls said 1), "end.ms" the close's own time
// (the whole call for orvan_print).
int ScenarioEnd(const std::string& path, const char* address, const char* job_file, int send_ms) {
  std::FILE* f = std::fopen(job_file, "rb");
  if (f == nullptr) {
    Fail(std::string("cannot read ") + job_file);
    return 1;
  }
  std::vector<char> job;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) job.insert(job.end(), block, block + n);
  std::fclose(f);
  std::int32_t r = -2;
  if (path == "legacy") {
    Api api;
    if (!Load(&api)) return 1;
    job.push_back('\0');  // the text's NUL, sent as the export's length + 1
    std::int32_t opened = -2, wrote = -2, closed = -2;
    CHECKED_CALL(opened, "KasoNetWriteOpen", api.WriteOpen(address, 3, send_ms / 1000 > 0 ? send_ms / 1000 : 1));
    CHECKED_CALL(wrote, "KasoNetWrite", api.Write(job.data(), static_cast<std::int32_t>(job.size() - 1)));
    const auto t = std::chrono::steady_clock::now();
    CHECKED_CALL(closed, "KasoNetWriteClose", api.WriteClose());
    Put("end.ms", MsSince(t));
    Put("result", opened == 1 && wrote == 1 && closed == 1 ? ORVAN_OK : ORVAN_E_SYSTEM);
    return 0;
  }
  HMODULE m = LoadLibraryW(L"OrvanPrint.dll");
  if (m == nullptr) {
    Fail("LoadLibrary OrvanPrint.dll: error " + std::to_string(GetLastError()));
    return 1;
  }
  decltype(&orvan_print) print = nullptr;
  decltype(&orvan_open) open = nullptr;
  decltype(&orvan_send) send = nullptr;
  decltype(&orvan_close) close = nullptr;
  Find(m, "orvan_print", &print);
  Find(m, "orvan_open", &open);
  Find(m, "orvan_send", &send);
  Find(m, "orvan_close", &close);
  if (g_failures != 0) return 1;
  if (path == "print") {
    const auto t = std::chrono::steady_clock::now();
    CHECKED_CALL(r, "orvan_print", print(address, job.data(), job.size(), 3000, send_ms));
    Put("end.ms", MsSince(t));
    Put("result", r);
    return 0;
  }
  OrvanChannel* ch = nullptr;
  CHECKED_CALL(r, "orvan_open", open(address, 3000, send_ms, &ch));
  // In parts of uneven sizes, as the Linux test sends them.
  static const std::size_t kParts[] = {1, 4093, 7, 65536, 100000};
  std::size_t at = 0;
  for (std::size_t i = 0; r == ORVAN_OK && at < job.size(); ++i) {
    const std::size_t part = std::min(kParts[i % 5], job.size() - at);
    CHECKED_CALL(r, "orvan_send", send(ch, job.data() + at, part));
    at += part;
  }
  std::int32_t closed = -2;
  const auto t = std::chrono::steady_clock::now();
  if (ch != nullptr) CHECKED_CALL(closed, "orvan_close", close(ch));
  Put("end.ms", MsSince(t));
  Put("close", closed);
  Put("result", r != ORVAN_OK ? r : closed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string scenario = argc > 1 ? argv[1] : "";
  const char* address = argc > 2 ? argv[2] : nullptr;
  int rc = 2;
  if (scenario == "load") rc = ScenarioLoad();
  else if (scenario == "resources") rc = ScenarioResources();
  else if (address == nullptr) Fail("usage: dll_probe <scenario> [address [limit] | file name]");
  else if (scenario == "print") rc = ScenarioPrint(address);
  else if (scenario == "status") rc = ScenarioStatus(address);
  else if (scenario == "info") rc = ScenarioInfo(address);
  else if (scenario == "connect") rc = ScenarioConnect(address, argc > 3 ? std::atoi(argv[3]) : 10);
  else if (scenario == "silent") rc = ScenarioSilent(address);
  else if (scenario == "loadas") rc = ScenarioLoadAs(address);
  else if (scenario == "end" && argc > 5) rc = ScenarioEnd(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  else Fail("unknown scenario " + scenario);

  for (const auto& u : g_unbalanced) Fail("unbalanced stack after " + u.first + ": " + std::to_string(u.second));
  Put("done", scenario);
  return g_failures == 0 && rc == 0 ? 0 : (rc != 0 ? rc : 1);
}
