#include "platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace orvan::service::platform {
namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring w = n && text ? std::wstring(text, n) : L"";
  if (text) LocalFree(text);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
  return (w.empty() ? "error" : Utf8(w)) + " (" + std::to_string(code) + ")";
}

// WSAPoll on one socket: the revents, 0 on a timeout, -1 on an error.
int PollOne(SocketHandle s, short events, int ms) {
  WSAPOLLFD p = {};
  p.fd = Sock(s);
  p.events = events;
  const int n = WSAPoll(&p, 1, ms);
  if (n > 0) return p.revents;
  return n == 0 ? 0 : -1;
}

// The stop request: an event that stays set, so that a request made before
// the wait is not lost.
HANDLE StopEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Set when the agent's main has returned: a console being closed gives its
// handler a few seconds, which it spends waiting for this.
HANDLE DoneEvent() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD control) {
  switch (control) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(StopEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns; the system allows about five
      // seconds, so the agent gets what it can of them to finish.
      SetEvent(StopEvent());
      WaitForSingleObject(DoneEvent(), 4500);
      return TRUE;
    default:
      return FALSE;
  }
}

// ---- the service

constexpr wchar_t kServiceName[] = L"OrvanAgent";
constexpr wchar_t kDisplayName[] = L"Orvan print agent";
constexpr wchar_t kDescription[] =
    L"Keeps the receipts that tills post over HTTP and prints them on the network receipt printers, "
    L"holding each while its printer cannot print.";
constexpr char kServiceFlag[] = "--service";

struct ServiceState {
  std::mutex mu;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status = {};
};
ServiceState& Service() {
  static ServiceState state;
  return state;
}

void SetState(DWORD state, DWORD wait_hint_ms, DWORD exit_code = NO_ERROR, DWORD specific = 0) {
  ServiceState& s = Service();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.handle) return;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // The checkpoint counts progress through a pending state and is 0 in the
  // settled ones, as the service manager expects.
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  s.status.dwCheckPoint = pending && s.status.dwCurrentState == state ? s.status.dwCheckPoint + 1 : pending ? 1 : 0;
  s.status.dwCurrentState = state;
  s.status.dwWaitHint = pending ? wait_hint_ms : 0;
  s.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWin32ExitCode = exit_code;
  s.status.dwServiceSpecificExitCode = specific;
  SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The agent stops its server, then lets each worker finish the send it
      // is in, which its write limits bound.
      SetState(SERVICE_STOP_PENDING, 30000);
      SetEvent(StopEvent());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

const AgentMain* g_agent_main = nullptr;
FILE* g_log = nullptr;  // the service's log; the console's streams otherwise
std::vector<std::string>* g_service_args = nullptr;

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  {
    ServiceState& s = Service();
    std::lock_guard<std::mutex> lock(s.mu);
    s.handle = RegisterServiceCtrlHandlerExW(kServiceName, OnServiceControl, nullptr);
    if (!s.handle) return;
  }
  SetState(SERVICE_START_PENDING, 30000);
  // A service has no console, and the C runtime's streams of a process
  // started without standard handles cannot be reopened: the agent's lines
  // go to a log of its own.
  const std::string log = DataDir() + "\\agent.log";
  MakeParents(log);
  g_log = _wfopen(Wide(log).c_str(), L"ab");
  if (g_log) std::setvbuf(g_log, nullptr, _IONBF, 0);
  std::vector<char*> argv;
  for (auto& a : *g_service_args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int rc = (*g_agent_main)(static_cast<int>(argv.size() - 1), argv.data(), false);
  if (g_log) std::fflush(g_log);
  SetState(SERVICE_STOPPED, 0, rc == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(rc));
}

// The command line a program would be started with: quoted so that
// CommandLineToArgvW (which the C runtime follows) gives back each word.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

int Fail(const std::string& what, DWORD code) {
  std::fprintf(stderr, "orvan-agent: %s: %s\n", what.c_str(), SystemMessage(code).c_str());
  return 1;
}

int Install(int argc, char** argv, const AgentMain& agent_main) {
  // The options are checked now, by the agent's own parser, rather than
  // found wrong by a service that will not start.
  std::vector<char*> check = {argv[0]};
  for (int i = 2; i < argc; ++i) check.push_back(argv[i]);
  check.push_back(nullptr);
  if (const int rc = agent_main(static_cast<int>(check.size() - 1), check.data(), true); rc != 0) return rc;

  std::wstring command = Quote(ModulePath()) + L" " + Wide(kServiceFlag);
  for (int i = 2; i < argc; ++i) command += L" " + Quote(Wide(argv[i]));
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) return Fail("cannot reach the service manager", GetLastError());
  SC_HANDLE service = CreateServiceW(manager, kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     command.c_str(), nullptr, nullptr, L"Tcpip\0\0", nullptr, nullptr);
  if (!service) {
    const DWORD code = GetLastError();
    CloseServiceHandle(manager);
    return Fail("cannot install the service OrvanAgent", code);
  }
  SERVICE_DESCRIPTIONW description = {const_cast<wchar_t*>(kDescription)};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
  // Started again a few seconds after a crash: the queue is on disk, and
  // a till keeps posting.
  SC_ACTION restart[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW actions = {};
  actions.dwResetPeriod = 24 * 3600;
  actions.cActions = 3;
  actions.lpsaActions = restart;
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  std::printf("orvan-agent: installed the service OrvanAgent (automatic start): %s\n", Utf8(command).c_str());
  return 0;
}

int Uninstall() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return Fail("cannot reach the service manager", GetLastError());
  SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!service) {
    const DWORD code = GetLastError();
    CloseServiceHandle(manager);
    return Fail("no service OrvanAgent to remove", code);
  }
  SERVICE_STATUS status = {};
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    // A bounded wait: each worker finishes its send within its limits.
    for (int i = 0; i < 600 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(100);
      if (!QueryServiceStatus(service, &status)) break;
    }
  }
  const bool deleted = DeleteService(service) != 0;
  const DWORD code = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!deleted) return Fail("cannot remove the service OrvanAgent", code);
  std::printf("orvan-agent: removed the service OrvanAgent\n");
  return 0;
}

}  // namespace

bool StartSockets(std::string* error) {
  WSADATA data;
  const int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc != 0) {
    *error = "cannot start Winsock: " + SystemMessage(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

void ListenOptions(SocketHandle s) {
  const BOOL yes = TRUE;
  setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void WidenListenQueue(SocketHandle) {}

void ConnectionOptions(SocketHandle s) {
  const BOOL one = TRUE;
  setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Winsock has no per-call "don't wait": the socket itself stops waiting.
  u_long nonblocking = 1;
  ioctlsocket(Sock(s), FIONBIO, &nonblocking);
}

Ready WaitReadable(SocketHandle s, int ms) {
  const int r = PollOne(s, POLLRDNORM, ms);
  return r > 0 ? Ready::Yes : r == 0 ? Ready::Timeout : Ready::Error;
}

Ready WaitWritable(SocketHandle s, int ms) {
  const int r = PollOne(s, POLLWRNORM, ms);
  if (r < 0 || (r > 0 && (r & (POLLERR | POLLHUP | POLLNVAL)))) return Ready::Error;
  return r > 0 ? Ready::Yes : Ready::Timeout;
}

bool StillWanted(SocketHandle s, int ms) {
  // WSAPoll has no "the peer has closed its side" flag of its own: a peek
  // that reads nothing from a readable socket says so.
  const int r = PollOne(s, POLLWRNORM | POLLRDNORM, ms);
  if (r <= 0 || (r & (POLLERR | POLLHUP | POLLNVAL)) || !(r & POLLWRNORM)) return false;
  if (r & POLLRDNORM) {
    char byte;
    if (recv(Sock(s), &byte, 1, MSG_PEEK) == 0) return false;
  }
  return true;
}

Io SendSome(SocketHandle s, const char* data, std::size_t size) {
  const int chunk = size > (1u << 30) ? 1 << 30 : static_cast<int>(size);
  const int n = send(Sock(s), data, chunk, 0);
  if (n >= 0) return {Io::Done, static_cast<std::size_t>(n)};
  return {WSAGetLastError() == WSAEWOULDBLOCK ? Io::WouldBlock : Io::Failed, 0};
}

Io ReceiveSome(SocketHandle s, char* data, std::size_t size) {
  const int chunk = size > (1u << 30) ? 1 << 30 : static_cast<int>(size);
  const int n = recv(Sock(s), data, chunk, 0);
  if (n > 0) return {Io::Done, static_cast<std::size_t>(n)};
  if (n == 0) return {Io::Closed, 0};
  return {WSAGetLastError() == WSAEWOULDBLOCK ? Io::WouldBlock : Io::Failed, 0};
}

void ShutdownSend(SocketHandle s) { shutdown(Sock(s), SD_SEND); }
void CloseSocket(SocketHandle s) { closesocket(Sock(s)); }

void EndAddress(SocketHandle s, bool peer, std::string* ip, int* port) {
  sockaddr_in a = {};
  int len = sizeof a;
  const int rc = peer ? getpeername(Sock(s), reinterpret_cast<sockaddr*>(&a), &len)
                      : getsockname(Sock(s), reinterpret_cast<sockaddr*>(&a), &len);
  char text[INET_ADDRSTRLEN] = "";
  if (rc == 0 && a.sin_family == AF_INET) inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  *ip = text;
  *port = rc == 0 ? ntohs(a.sin_port) : -1;
}

LockHandle Lock(const std::string& path, bool* another, std::string* error) {
  *another = false;
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = path + ": cannot open (" + SystemMessage(GetLastError()) + ")";
    return kNoLock;
  }
  OVERLAPPED whole = {};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD code = GetLastError();
    *another = code == ERROR_LOCK_VIOLATION;
    *error = path + ": cannot lock (" + SystemMessage(code) + ")";
    CloseHandle(file);
    return kNoLock;
  }
  return reinterpret_cast<LockHandle>(file);
}

void Unlock(LockHandle lock) {
  // Closing the handle releases its lock.
  if (lock != kNoLock) CloseHandle(reinterpret_cast<HANDLE>(lock));
}

void PrepareStop() {
  StopEvent();
  DoneEvent();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

bool WaitForStop(int ms) { return WaitForSingleObject(StopEvent(), static_cast<DWORD>(ms)) == WAIT_OBJECT_0; }

void RequestStop() { SetEvent(StopEvent()); }

void Say(const std::string& line) {
  FILE* out = g_log ? g_log : stderr;
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

void Announce(const std::string& line) {
  FILE* out = g_log ? g_log : stdout;
  std::fputs((line + "\n").c_str(), out);
  std::fflush(out);
}

void ReportRunning() { SetState(SERVICE_RUNNING, 0); }
void ReportStopping(int wait_hint_ms) { SetState(SERVICE_STOP_PENDING, static_cast<DWORD>(wait_hint_ms)); }

int Main(int argc, char** argv, const AgentMain& agent_main) {
  // The C runtime's argv is in the ANSI code page; the agent takes UTF-8.
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide && i < count; ++i) args.push_back(Utf8(wide[i]));
  if (wide) LocalFree(wide);
  if (args.empty()) args.push_back(argc > 0 ? argv[0] : "orvan-agent");
  std::vector<char*> av;
  for (auto& a : args) av.push_back(&a[0]);
  av.push_back(nullptr);
  const int n = static_cast<int>(args.size());

  if (n >= 2 && args[1] == "install") return Install(n, av.data(), agent_main);
  if (n >= 2 && args[1] == "uninstall") {
    if (n > 2) {
      std::fprintf(stderr, "orvan-agent: uninstall takes no options\n");
      return 2;
    }
    return Uninstall();
  }
  if (n >= 2 && args[1] == kServiceFlag) {
    std::vector<std::string> rest = {args[0]};
    rest.insert(rest.end(), args.begin() + 2, args.end());
    g_service_args = &rest;
    g_agent_main = &agent_main;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kServiceName), ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return Fail("not started by the service manager", GetLastError());
    return 0;
  }
  // --console, or nothing: the agent in this console, stopped by Ctrl+C.
  std::vector<char*> console = {av[0]};
  for (int i = 1; i < n; ++i)
    if (args[static_cast<std::size_t>(i)] != "--console") console.push_back(av[static_cast<std::size_t>(i)]);
  console.push_back(nullptr);
  const int rc = agent_main(static_cast<int>(console.size() - 1), console.data(), false);
  SetEvent(DoneEvent());
  return rc;
}

std::string DataDir() {
  wchar_t* folder = nullptr;
  std::string base;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder))) base = Utf8(folder);
  CoTaskMemFree(folder);
  if (base.empty()) {
    const wchar_t* env = _wgetenv(L"ProgramData");
    base = env ? Utf8(env) : "C:\\ProgramData";
  }
  return base + "\\OrvanAgent";
}

std::string DefaultConfigFile() { return DataDir() + "\\agent.json"; }

char PathSeparator() { return '\\'; }

bool FileExists(const std::string& path) { return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool MakeParents(const std::string& path) {
  const std::wstring w = Wide(path);
  // Past a drive ("C:\") or a share's name ("\\server\share\"), which
  // cannot be made.
  std::size_t start = 1;
  if (w.size() >= 3 && w[1] == L':') start = 3;
  if (w.rfind(L"\\\\", 0) == 0) {
    start = w.find_first_of(L"\\/", 2);
    start = start == std::wstring::npos ? w.size() : w.find_first_of(L"\\/", start + 1);
    if (start == std::wstring::npos) return true;
  }
  for (std::size_t at = w.find_first_of(L"\\/", start); at != std::wstring::npos; at = w.find_first_of(L"\\/", at + 1)) {
    const std::wstring dir = w.substr(0, at);
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return true;
}

bool ReadFile(const std::string& path, std::string* content) {
  FILE* f = _wfopen(Wide(path).c_str(), L"rb");
  if (!f) return false;
  std::string out;
  char buffer[16384];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  if (ok) *content = std::move(out);
  return ok;
}

bool UtcCalendar(std::int64_t seconds, std::tm* out) {
  // The 64-bit form explicitly: a 32-bit build's time_t may be 32 bits.
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _gmtime64_s(out, &t) == 0;
}

}  // namespace orvan::service::platform
