// The one place where the agent's POSIX and Windows builds differ: the
// sockets its HTTP server reads and writes, the lock that keeps a second
// agent off a database, how it is told to stop (signals; the console's
// Ctrl+C and the service manager), its folders, file names and the calendar.
// platform_posix.cpp and platform_win.cpp implement it, one per build.
// System error codes are turned into these results here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace orvan::service::platform {

// ---- sockets: a connection the HTTP server has accepted

// A descriptor on POSIX, a SOCKET on Windows; both fit.
using SocketHandle = std::uintptr_t;

// Once for the process, before any socket: Winsock counts its starts.
bool StartSockets(std::string* error);

// Applied to the listening socket before it binds. POSIX: the address may be
// reused while old connections linger. Windows: nobody else may bind the
// port beside us (SO_EXCLUSIVEADDRUSE), which SO_REUSEADDR would allow.
void ListenOptions(SocketHandle s);
// Once it listens: the longest accept queue the system allows. POSIX
// listens again with it; Windows keeps the first backlog of a listening
// socket, so the Windows build gives the library a longer one instead.
void WidenListenQueue(SocketHandle s);
// Applied to each accepted connection: no delayed second segment, and the
// sends and receives below never block.
void ConnectionOptions(SocketHandle s);

enum class Ready { Yes, Timeout, Error };
// Readable (data, or the peer's end), waiting at most MS milliseconds.
Ready WaitReadable(SocketHandle s, int ms);
// Writable with no error or hang-up pending.
Ready WaitWritable(SocketHandle s, int ms);
// Writable and the peer has not closed its side: an event stream to a page
// that is gone ends at its next wait rather than at its next event.
bool StillWanted(SocketHandle s, int ms);

// A send or receive: bytes moved, or what stopped it.
struct Io {
  enum Kind { Done, WouldBlock, Closed, Failed } kind;
  std::size_t bytes;
};
Io SendSome(SocketHandle s, const char* data, std::size_t size);
Io ReceiveSome(SocketHandle s, char* data, std::size_t size);
void ShutdownSend(SocketHandle s);
void CloseSocket(SocketHandle s);
// The dotted-decimal address and port of one end; "" and -1 when unknown.
void EndAddress(SocketHandle s, bool peer, std::string* ip, int* port);

// ---- the single-instance lock

// Holds an exclusive lock on PATH (made if missing) until Unlock, or returns
// kNoLock with *error saying why: ANOTHER true when another process holds it.
using LockHandle = std::intptr_t;
constexpr LockHandle kNoLock = -1;
LockHandle Lock(const std::string& path, bool* another, std::string* error);
void Unlock(LockHandle lock);

// ---- stopping

// Called by main before any thread starts. POSIX: SIGTERM and SIGINT are
// blocked for every thread (the wait below takes them) and SIGPIPE ignored.
// Windows: a console control handler turns Ctrl+C, Ctrl+Break and the
// console's closing into a stop request.
void PrepareStop();
// Waits up to MS milliseconds for a stop request; true once one came.
bool WaitForStop(int ms);
// Asks for a stop, as a signal would (the service's stop control uses it).
void RequestStop();

// The agent's lines: Say on standard error, Announce (the address it serves)
// on standard output for whoever started it. The Windows service has
// neither: both go to agent.log in DataDir().
void Say(const std::string& line);
void Announce(const std::string& line);

// What the service manager hears (Windows, when run as the service; nothing
// elsewhere): running once the agent serves, then stopping with a wait hint
// for the next step, reported again as each step begins.
void ReportRunning();
void ReportStopping(int wait_hint_ms);

// The program's entry: runs AGENT_MAIN with the agent's own options. On
// Windows it also takes "install [options]", "uninstall" and "--console",
// and runs AGENT_MAIN as the service when the service manager starts it.
// With CHECK_ONLY, AGENT_MAIN only reads its options and says what is wrong
// with them (install does so before it stores them).
using AgentMain = std::function<int(int argc, char** argv, bool check_only)>;
int Main(int argc, char** argv, const AgentMain& agent_main);

// ---- folders and files; every path is UTF-8

// The agent's own folder: $XDG_STATE_HOME/orvan-agent (or
// ~/.local/state/orvan-agent); %ProgramData%\OrvanAgent on Windows.
std::string DataDir();
// The settings file read when --config is not given, if it exists: none on
// POSIX; agent.json in DataDir() on Windows.
std::string DefaultConfigFile();
char PathSeparator();
bool FileExists(const std::string& path);
// Makes every missing folder above PATH's last component.
bool MakeParents(const std::string& path);
bool ReadFile(const std::string& path, std::string* content);

// ---- time

// The UTC calendar date and time of SECONDS since 1970, right past 2038.
bool UtcCalendar(std::int64_t seconds, std::tm* out);

}  // namespace orvan::service::platform
