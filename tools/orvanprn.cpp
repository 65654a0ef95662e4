// orvanprn: discovery, status, device information and raw printing from the
// command line, over the library's core so that a failure can say what went
// wrong and where.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/common.h"
#include "cli/status_words.h"
#include "discovery/device_info.h"
#include "discovery/reply_text.h"
#include "module/shared_state.h"
#include "module/socket_layer.h"
#include "module/timed_connect.h"
#include "print/print_channel.h"
#include "status/status_codec.h"
#include "status/status_query.h"

#ifndef ORVAN_VERSION
// Fallback for a build that defines no version. A replacement must be a quoted string, since main
// passes it to a %s.
#define ORVAN_VERSION "unknown"
#endif

namespace {

using namespace orvan;
using namespace orvan::cli;

// The limits and sizes in this text are typed by hand: the defaults 5, 5 and 10 repeat the
// initialisers of Args, and 256 KiB repeats kBarFrom. Change them together.
const char kUsage[] =
    "Usage: orvanprn COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Network receipt printers over IPv4: discovery (UDP 3000), status (TCP 4000),\n"
    "device information (UDP 3000) and raw printing (TCP 9100).\n"
    "\n"
    "Commands:\n"
    "  discover [--broadcast ADDR] [--json]\n"
    "      Broadcast the device-information request and list every printer that\n"
    "      answers, with its two manufacturer texts. Listens until 10 s pass\n"
    "      without a reply. The default broadcast address is 255.255.255.255 (the\n"
    "      library's own discovery); --broadcast sends the same request to another\n"
    "      one, such as a subnet's or 127.255.255.255 for simulators on loopback.\n"
    "      On a terminal, progress is shown on standard error. Exit status 3 when\n"
    "      no printer answers.\n"
    "  status [--connect S] [--receive S] [--json] ADDR\n"
    "      Ask ADDR for its status: the status bytes in hex and the ten flags in\n"
    "      words. Exit status 1 when the printer reports a problem (paper end or\n"
    "      near end, cover open, cutter error, a fault, an unusual status).\n"
    "  info [--connect S] [--json] ADDR\n"
    "      Print ADDR's two manufacturer texts, one per line.\n"
    "  print [--connect S] [--send S] ADDR [FILE|-]\n"
    "      Send FILE (standard input when absent or -) to ADDR's raw print port\n"
    "      exactly as it is, in blocks. A progress bar is shown on a terminal for\n"
    "      files of 256 KiB or more.\n"
    "  help\n"
    "      Show this text.\n"
    "\n"
    "Limits are whole seconds, not negative, with the library's meaning:\n"
    "  --connect S   longest wait for a connection (default 5; 0: only a\n"
    "                connection that completes at once)\n"
    "  --receive S   receive limit of the status query (default 5); the reply\n"
    "                itself is awaited a fixed 5 s\n"
    "  --send S      longest a send may wait for the printer to take data\n"
    "                (default 10; 0: no limit)\n"
    "\n"
    "Other options:\n"
    "  --json        machine-readable output on standard output\n"
    "  -h, --help    show this text;  --version  show the version\n"
    "\n"
    "Exit status:\n"
    "  0  success; for status, the printer is fine\n"
    "  1  the printer answered and reported a problem (status)\n"
    "  2  usage error, or an address that is not IPv4\n"
    "  3  no answer, connection refused or another network failure\n"
    "  4  a local file could not be read\n";

// Returns the exit status as well as printing, so that a caller can report and leave in one return
// statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "orvanprn: %s\nTry 'orvanprn --help'.\n", message.c_str());
  return kExitUsage;
}

// The exit status comes from the Failure, which callers mostly get from Explain, so the message
// and the status stay paired.
int Fail(const char* command, const Failure& f) {
  std::fprintf(stderr, "orvanprn: %s: %s\n", command, f.message.c_str());
  return f.exit_code;
}

// The options and operands of one command.
struct Args {
  bool json = false;
  // Kept apart from the text so that "--broadcast=" with an empty value is checked as an address
  // instead of falling back to the default.
  bool have_broadcast = false;
  std::string broadcast;
  std::int32_t connect_s = 5;
  std::int32_t receive_s = 5;
  std::int32_t send_s = 10;
  std::vector<std::string> operands;
};

// Takes the options that `allowed` names (a string of the long names
// separated by spaces), anywhere among the operands; "--" ends them.
bool ParseArgs(int argc, char** argv, int first, const std::string& allowed, Args* a, std::string* error) {
  bool options_done = false;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is an operand because print reads it as standard input. After "--", words that
    // start with a dash land here too, so a file called "-x" can be named.
    if (options_done || arg == "-" || arg.size() < 2 || arg[0] != '-') {
      a->operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first '=': "--connect=5" gives the name "--connect" and the value "5", and any
    // later '=' stays in the value.
    const auto eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    // Stays empty for a single-dash word such as "-x", which the next test then rejects as
    // unknown.
    const std::string bare = name.rfind("--", 0) == 0 ? name.substr(2) : "";
    // The spaces put around both strings make the search match at word boundaries: "conn" is not
    // found in " connect json ", while "connect" is.
    if (bare.empty() || (" " + allowed + " ").find(" " + bare + " ") == std::string::npos) {
      *error = "unknown option '" + name + "'";
      return false;
    }
    if (bare == "json") {
      if (has_value) {
        *error = "--json takes no value";
        return false;
      }
      a->json = true;
      continue;
    }
    // Without '=', the next argument is the value whatever it looks like: in "--connect --json"
    // the word "--json" goes to ParseSeconds and is not seen as an option. The increment of i
    // keeps it from being read twice.
    if (!has_value) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (bare == "broadcast") {
      a->broadcast = value;
      a->have_broadcast = true;
    } else {
      // The last choice, send, takes whatever name was not matched before it. A new option with a
      // value needs its own branch here, or its number would end up in send_s.
      std::int32_t* target = bare == "connect" ? &a->connect_s : bare == "receive" ? &a->receive_s : &a->send_s;
      if (!ParseSeconds(value, target, error)) {
        *error = name + ": " + *error;
        return false;
      }
    }
  }
  return true;
}

// Tests the command word, where a plain "help" counts. HasHelp leaves that word out, because after
// a command it may be an operand such as a file name.
bool IsHelp(const std::string& s) { return s == "-h" || s == "--help" || s == "help"; }

// Looks through the raw arguments before ParseArgs runs, so help is shown even when another option
// is wrong. It does not know which words are values, so "--connect -h" asks for help too; after
// "--" nothing does.
bool HasHelp(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------- info

struct InfoResult {
  // The two texts below are filled in when this is ok and stay empty otherwise, so test it first.
  Outcome outcome;
  std::string first, second;
};

// CmdDiscover runs this on several threads at once. It keeps its buffers and result in locals for
// that reason; state shared between calls would need a lock.
InfoResult Info(const std::string& address, std::int32_t connect_s) {
  // Buffers as large as the longest texts a reply can carry.
  std::vector<char> first(811, '\0'), second(779, '\0');
  InfoResult r;
  r.outcome = discovery::QueryInfo(address.c_str(), first.data(), second.data(), connect_s);
  if (r.outcome.ok()) {
    // The assignment copies up to the first zero byte, so the unused rest of the buffer does not
    // get into the string.
    r.first = first.data();
    r.second = second.data();
  }
  return r;
}

int CmdInfo(const Args& a) {
  if (a.operands.size() != 1) return UsageError(a.operands.empty() ? "info: missing printer address" : "info: too many arguments");
  const std::string& address = a.operands[0];
  const InfoResult r = Info(address, a.connect_s);
  if (!r.outcome.ok()) return Fail("info", Explain(r.outcome, address, a.connect_s));
  if (a.json) {
    std::printf("{\"address\":%s,\"first\":%s,\"second\":%s}\n", JsonString(address).c_str(),
                JsonString(r.first).c_str(), JsonString(r.second).c_str());
  } else {
    std::printf("%s\n%s\n", Printable(r.first).c_str(), Printable(r.second).c_str());
  }
  return kExitOk;
}

// -------------------------------------------------------------- status

int CmdStatus(const Args& a) {
  if (a.operands.size() != 1)
    return UsageError(a.operands.empty() ? "status: missing printer address" : "status: too many arguments");
  const std::string& address = a.operands[0];
  // Two hex digits for a byte, plus the terminator.
  char hex[2 * kStatusBufferSize + 1] = {0};
  std::size_t received = 0;
  const Outcome o = status::Query(address.c_str(), hex, a.connect_s, a.receive_s, &received);
  if (!o.ok()) return Fail("status", Explain(o, address, a.connect_s));
  // Ends the text after the digits of the bytes that arrived: 4 bytes give 8 digits, so the
  // terminator goes to index 8. With no bytes the text is empty.
  hex[2 * received] = '\0';

  // The flags answer from the reply that the query kept, as the exports do.
  const Decoded d = Decode(StatusBuffer, received);
  // The loops below use one index for words and d.answers, so answer i must belong to flag i. The
  // order of this table and that of Decode have to change together.
  const auto& words = AllFlagWords();
  if (a.json) {
    std::string s = "{\"address\":" + JsonString(address) + ",\"hex\":\"" + hex +
                    "\",\"bytes\":" + std::to_string(received) + ",\"fine\":" + (d.problems.empty() ? "true" : "false") +
                    ",\"problems\":[";
    for (std::size_t i = 0; i < d.problems.size(); ++i) s += (i ? "," : "") + JsonString(d.problems[i]);
    s += "],\"flags\":{";
    for (std::size_t i = 0; i < words.size(); ++i) {
      // The std::string around the comma is needed because two plain character pointers cannot be
      // added.
      s += std::string(i ? "," : "") + "\"" + status::RuleOf(words[i].flag).name + "\":" +
           (d.answers[i] ? "true" : "false");
    }
    s += "}}";
    std::printf("%s\n", s.c_str());
  } else {
    std::string spaced;
    // Puts a space between the digit pairs, "1200" becoming "12 00", and stops after 64 bytes to
    // keep the line readable. The JSON form carries the whole reply.
    for (std::size_t i = 0; i < received && i < 64; ++i) spaced += std::string(i ? " " : "") + hex[2 * i] + hex[2 * i + 1];
    if (received > 64) spaced += " ...";
    if (received == 0) spaced = "(none: the printer closed the connection without a reply)";
    std::printf("%-20s %s\n", "Status bytes", spaced.c_str());
    for (std::size_t i = 0; i < words.size(); ++i) {
      const bool set = d.answers[i] != 0;
      // A set flag is not bad in itself; the word table says which ones are, and those get the "!
      // " mark.
      const bool problem = set && words[i].problem_when_set;
      std::printf("%-20s %s%s\n", words[i].label, problem ? "! " : "", set ? words[i].when_set : words[i].when_clear);
    }
    if (d.problems.empty()) {
      std::printf("%-20s %s\n", "Overall", "fine");
    } else {
      std::string list;
      for (std::size_t i = 0; i < d.problems.size(); ++i) list += (i ? ", " : "") + d.problems[i];
      std::printf("%-20s needs attention: %s\n", "Overall", list.c_str());
    }
  }
  // Both output forms share this exit status, and it rests on the same list as "fine" and
  // "Overall", so a script may test either.
  return d.problems.empty() ? kExitOk : kExitPrinterProblem;
}

// ------------------------------------------------------------ discover

// Shows on a terminal that discovery is listening, how many have answered
// and how long the quiet period still runs.
class DiscoverProgress {
 public:
  // When not enabled, no thread starts and the other public calls return at once, so CmdDiscover
  // needs no test of its own. When enabled, last_ has to be set before the first drawing, which
  // counts from it.
  DiscoverProgress(bool enabled, std::string target, std::int64_t quiet_ms)
      : enabled_(enabled), target_(std::move(target)), quiet_ms_(quiet_ms) {
    if (!enabled_) return;
    last_ = std::chrono::steady_clock::now();
    Draw();
    ticker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!done_) {
        // Gives up the mutex while it sleeps, so Reply can get in. It wakes after 250 ms to move
        // the countdown on, or sooner when Finish signals; an early wake-up merely draws once
        // more.
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (!done_) DrawLocked();
      }
    });
  }
  // Covers a way out that skips the explicit Finish: destroying a std::thread that has not been
  // joined ends the program.
  ~DiscoverProgress() { Finish(); }

  // Called through on_reply while discovery runs. A reply restarts the quiet period, so the
  // countdown starts again from the full time.
  void Reply(int count) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mu_);
    count_ = count;
    last_ = std::chrono::steady_clock::now();
    DrawLocked();
  }

  // May be called twice, and is: CmdDiscover calls it before printing and the destructor calls it
  // again. The second call finds done_ set and returns before the join, which would fail on a
  // thread already joined.
  void Finish() {
    if (!enabled_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      done_ = true;
      wake_.notify_all();
    }
    // Joined after the mutex is released, because the ticker must take it again to leave its wait.
    // Joining inside the block above would deadlock.
    ticker_.join();
    // Goes back to the first column and erases the progress line, so that what is printed next
    // starts on a clean one.
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
  }

 private:
  void Draw() {
    std::lock_guard<std::mutex> lock(mu_);
    DrawLocked();
  }
  // The caller must hold mu_. Reply and the ticker already do, and the mutex is not recursive, so
  // they call this and not Draw.
  void DrawLocked() {
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_);
    // Rounds up to whole seconds. With a quiet period of 10000 ms, 1 ms of silence gives (9999 +
    // 999) / 1000 = 10, 9001 ms gives 1, and 0 appears once the full time has passed.
    long left = static_cast<long>((quiet_ms_ - quiet.count() + 999) / 1000);
    if (left < 0) left = 0;
    std::fprintf(stderr, "\r\033[Klistening on %s: %d answered, %ld s more without a reply ends it", target_.c_str(),
                 count_, left);
    std::fflush(stderr);
  }

  bool enabled_;
  std::string target_;
  std::int64_t quiet_ms_;
  // Guards done_, count_ and last_, and keeps the ticker and Reply from mixing their output on the
  // terminal.
  std::mutex mu_;
  std::condition_variable wake_;
  std::thread ticker_;
  bool done_ = false;
  int count_ = 0;
  // When the latest reply came, or when listening began if there was none yet.
  std::chrono::steady_clock::time_point last_;
};

int CmdDiscover(const Args& a) {
  if (!a.operands.empty()) return UsageError("discover: unexpected argument '" + a.operands[0] + "'");
  discovery::DiscoverOptions opts;
  std::string target = "255.255.255.255";
  if (a.have_broadcast) {
    if (!ParseIPv4(a.broadcast, &opts.broadcast))
      return UsageError("discover: " + a.broadcast + " is not an IPv4 address");
    target = a.broadcast;
  }
  const std::string where = target + ":" + std::to_string(opts.port);

  DiscoverProgress progress(::isatty(STDERR_FILENO) == 1, where, opts.quiet_ms);
  // Holds progress by reference, which is sound because progress is declared before the call to
  // Discover and outlives it.
  opts.on_reply = [&progress](int count) { progress.Reply(count); };
  char list[discovery::kListSize] = {0};
  const discovery::DiscoverResult r = discovery::Discover(list, opts);
  // Stops the ticker before anything else is printed, or it could redraw its line in the middle of
  // the results.
  progress.Finish();
  // A negative result ends the command with no list. A failure that came after some replies leaves
  // the result at 0 or more and is reported further down, once the list has been shown.
  if (r.result < 0) {
    Failure f = Explain(r.outcome, target, 0);
    // Replaces the general message with one that names the port and the system's reason; the exit
    // status from Explain is kept.
    if (r.outcome.fault == Fault::SendFailed) {
      char os[256];
      f.message = "cannot send the request to " + where + ": " + net::OsErrorText(r.outcome.os_error, os, sizeof os);
    }
    return Fail("discover", f);
  }

  // The list holds one "text@" entry per reply; a printer that answered
  // twice is shown once.
  std::vector<std::string> addresses;
  const std::string text(list, r.listed > 0 ? std::strlen(list) : 0);
  std::size_t start = 0;
  for (int i = 0; i < r.listed; ++i) {
    const std::size_t at = text.find('@', start);
    if (at == std::string::npos) break;
    std::string entry = text.substr(start, at - start);
    if (std::find(addresses.begin(), addresses.end(), entry) == addresses.end()) addresses.push_back(entry);
    start = at + 1;
  }

  // Sorted by address, so that a fleet reads the same every time.
  std::stable_sort(addresses.begin(), addresses.end(), [](const std::string& x, const std::string& y) {
    std::uint32_t ax = 0, ay = 0;
    const bool vx = ParseIPv4(x, &ax), vy = ParseIPv4(y, &ay);
    // Entries that are not IPv4 addresses go after those that are. Among themselves they compare
    // equal, and the stable sort leaves them in the order of arrival.
    if (vx != vy) return vx;
    return vx && ntohl(ax) < ntohl(ay);
  });

  // Each printer's texts, all asked at once: a silent one costs its 5 s
  // only once.
  std::vector<InfoResult> infos(addresses.size());
  {
    std::vector<std::thread> askers;
    // Starts one thread per address. Each gets its own copy of i, since the loop variable moves
    // on, and writes only its own element of infos, which already has its full size; so no lock is
    // needed.
    for (std::size_t i = 0; i < addresses.size(); ++i)
      askers.emplace_back([&, i] { infos[i] = Info(addresses[i], 3); });
    // The results may be read only after these joins, and the threads must be joined before the
    // vector goes out of scope.
    for (auto& t : askers) t.join();
  }

  if (a.json) {
    std::string s = "{\"broadcast\":" + JsonString(target) + ",\"printers\":[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      s += std::string(i ? "," : "") + "{\"address\":" + JsonString(addresses[i]);
      // An entry has either the two texts or an "error", so a reader of the JSON can tell a silent
      // printer from one whose texts are empty.
      if (infos[i].outcome.ok())
        s += ",\"first\":" + JsonString(infos[i].first) + ",\"second\":" + JsonString(infos[i].second);
      else
        s += ",\"error\":" + JsonString(Explain(infos[i].outcome, addresses[i], 3).message);
      s += "}";
    }
    s += "]}";
    std::printf("%s\n", s.c_str());
  } else {
    std::size_t width = 15, width1 = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      width = std::max(width, Printable(addresses[i]).size());
      width1 = std::max(width1, Printable(infos[i].first).size());
    }
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::string shown = addresses[i].empty() ? "(empty)" : Printable(addresses[i]);
      if (infos[i].outcome.ok()) {
        std::printf("%-*s  %-*s  %s\n", static_cast<int>(width), shown.c_str(), static_cast<int>(width1),
                    Printable(infos[i].first).c_str(), Printable(infos[i].second).c_str());
      } else {
        // The printer stays in the list on standard output because it did answer the broadcast;
        // the reason its texts are absent goes to standard error.
        std::printf("%-*s  (no information)\n", static_cast<int>(width), shown.c_str());
        std::fprintf(stderr, "orvanprn: discover: info: %s\n", Explain(infos[i].outcome, addresses[i], 3).message.c_str());
      }
    }
  }
  if (::isatty(STDERR_FILENO) == 1)
    std::fprintf(stderr, "%zu printer%s answered\n", addresses.size(), addresses.size() == 1 ? "" : "s");

  if (r.outcome.fault != Fault::None) {
    // The export answers 0 here; the entries before the failure are shown.
    char os[256];
    const std::string why = r.outcome.fault == Fault::ReplyTooLong
                                ? "a reply was longer than 1024 bytes"
                                : std::string("receiving a reply failed: ") + net::OsErrorText(r.outcome.os_error, os, sizeof os);
    return Fail("discover", Failure{why + "; discovery stopped after " + std::to_string(r.listed) + " repl" +
                                        (r.listed == 1 ? "y" : "ies"),
                                    kExitNoAnswer});
  }
  // The list has already been printed by now, so with --json a run without answers still gives a
  // complete object with an empty "printers" array, along with exit status 3.
  if (r.listed == 0) {
    std::fprintf(stderr, "orvanprn: discover: no printer answered on %s within %lld s\n", where.c_str(),
                 static_cast<long long>(opts.quiet_ms / 1000));
    return kExitNoAnswer;
  }
  return kExitOk;
}

// --------------------------------------------------------------- print

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint64_t kBarFrom = 256 * 1024;

std::string Size(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 1024) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return buf;
}

// Draws the progress of CmdPrint on one terminal line. It has no thread: the line changes when
// Update is called after a block, so it stands still while a send waits.
class PrintProgress {
 public:
  PrintProgress(bool terminal, std::uint64_t total, bool total_known)
      : terminal_(terminal), total_(total), known_(total_known) {}

  void Update(std::uint64_t sent, bool final = false) {
    if (!terminal_) return;
    // A known size decides at once whether progress is worth showing. For a pipe the size is
    // unknown, so progress starts once 256 KiB have gone out. After the first drawing this test no
    // longer applies.
    if (!shown_ && (known_ ? total_ < kBarFrom : sent < kBarFrom)) return;
    const auto now = std::chrono::steady_clock::now();
    // Limits redrawing to once in 100 ms. The first drawing is exempt because last_ has no useful
    // value yet, and the final one so that the line ends on the true total.
    if (shown_ && !final && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    shown_ = true;
    if (known_ && total_ > 0) {
      const int width = 30;
      const int filled = static_cast<int>(sent * width / total_);
      std::fprintf(stderr, "\r\033[K[%s%s] %3d%% %s of %s", std::string(filled, '#').c_str(),
                   std::string(width - filled, ' ').c_str(), static_cast<int>(sent * 100 / total_), Size(sent).c_str(),
                   Size(total_).c_str());
    } else {
      std::fprintf(stderr, "\r\033[K%s sent", Size(sent).c_str());
    }
    std::fflush(stderr);
  }

  // Moves off the progress line, if one was drawn, so that an error message does not run on from
  // it.
  void End() {
    if (shown_) std::fprintf(stderr, "\n");
  }

 private:
  bool terminal_;
  std::uint64_t total_;
  bool known_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

int CmdPrint(const Args& a) {
  if (a.operands.empty()) return UsageError("print: missing printer address");
  if (a.operands.size() > 2) return UsageError("print: too many arguments");
  const std::string& address = a.operands[0];
  const std::string file = a.operands.size() == 2 ? a.operands[1] : "-";

  int fd = STDIN_FILENO;
  if (file != "-") {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "orvanprn: print: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
      return kExitLocal;
    }
  }
  struct stat st;
  // Asks about the open descriptor and not the path, so the answer is for the very file that will
  // be read, and redirected standard input is covered too.
  const bool have_stat = ::fstat(fd, &st) == 0;
  // Opening a directory for reading succeeds and only the read fails. Checking here reports it
  // before a connection to the printer is made.
  if (have_stat && S_ISDIR(st.st_mode)) {
    if (fd != STDIN_FILENO) ::close(fd);
    std::fprintf(stderr, "orvanprn: print: cannot read %s: %s\n", file.c_str(), std::strerror(EISDIR));
    return kExitLocal;
  }
  // Only a regular file has a size that can serve as the total; pipes and terminals get the plain
  // byte count.
  const bool known = have_stat && S_ISREG(st.st_mode);
  const std::uint64_t total = known ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Standard input was not opened here, so it is left open.
  auto close_input = [&] {
    if (fd != STDIN_FILENO) ::close(fd);
  };

  // The input is opened first, so a missing file costs no connection. Open hands back no handle:
  // Send and Close work on the connection it made, so the calls must keep that order.
  const Outcome opened = print::Open(address.c_str(), a.connect_s, a.send_s);
  if (!opened.ok()) {
    close_input();
    return Fail("print", Explain(opened, address, a.connect_s, a.send_s));
  }

  PrintProgress progress(::isatty(STDERR_FILENO) == 1, total, known);
  std::vector<char> block(kBlock);
  std::uint64_t sent_total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal that arrives before any data was read is not an error; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, because the clean-up calls below may change errno before the message is
      // made.
      const int e = errno;
      progress.End();
      print::Close();
      close_input();
      std::fprintf(stderr, "orvanprn: print: cannot read %s: %s (%llu bytes were sent)\n",
                   file == "-" ? "standard input" : file.c_str(), std::strerror(e),
                   static_cast<unsigned long long>(sent_total));
      return kExitLocal;
    }
    // End of input. An empty file therefore opens and closes the connection, sends nothing and
    // counts as success.
    if (n == 0) break;
    std::size_t sent = 0;
    const Outcome o = print::Send(block.data(), static_cast<std::size_t>(n), &sent);
    // Added before the outcome is checked, so that the part of a block that did go out is counted
    // in the failure message.
    sent_total += sent;
    if (!o.ok()) {
      progress.End();
      close_input();
      Failure f = Explain(o, address, a.connect_s, a.send_s);
      f.message += " (" + std::to_string(sent_total) + " bytes were sent)";
      return Fail("print", f);
    }
    progress.Update(sent_total);
  }
  progress.Update(sent_total, true);
  progress.End();
  print::Close();
  close_input();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A printer that goes away mid-send is reported, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return UsageError("missing command");
  const std::string command = argv[1];
  if (IsHelp(command)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "--version") {
    std::printf("orvanprn %s\n", ORVAN_VERSION);
    return kExitOk;
  }
  // Comes before the command is looked up, so "--help" after an unknown command still prints the
  // text and succeeds.
  if (HasHelp(argc, argv, 2)) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }

  Args a;
  std::string error;
  std::string allowed;
  int (*run)(const Args&) = nullptr;
  // Each command brings the option names that ParseArgs will accept for it, so "print --json" is a
  // usage error. The last branch returns, so run is set by the time it is called.
  if (command == "discover") allowed = "broadcast json", run = CmdDiscover;
  else if (command == "status") allowed = "connect receive json", run = CmdStatus;
  else if (command == "info") allowed = "connect json", run = CmdInfo;
  else if (command == "print") allowed = "connect send", run = CmdPrint;
  else return UsageError("unknown command '" + command + "'");
  if (!ParseArgs(argc, argv, 2, allowed, &a, &error)) return UsageError(command + ": " + error);
  return run(a);
}
