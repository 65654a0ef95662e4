// PrinterSim's inside, shared by the files of the services: print_service,
// status_service, info_service and printer_state each define their part of
// Impl; printer_sim.cpp opens the sockets and starts and stops them all.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "printer_sim.h"

namespace orvan::sim {

namespace detail {

sockaddr_in Addr(const std::string& text, std::uint16_t port);
std::string AddrText(const sockaddr_in& a);
void SetInt(int fd, int level, int option, int value);
// Upper-case hex of the first `max` bytes, "..." after when there are more.
std::string Hex(const Bytes& b, std::size_t max = 16);

}  // namespace detail

// A print connection being served, as the threads that send on it see it.
struct PrintSession {
  int fd = -1;
  int number = 0;
  // Taken last, around each send alone: replies and automatic status
  // frames never interleave within a write.
  std::mutex send_mu;
  bool automatic_status = false;  // under Impl::mu
};

struct PrinterSim::Impl {
  Config* cfg = nullptr;
  // The records and the configuration; `changed` is signalled on every
  // change, and on the stop.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::atomic<bool> stopping{false};
  int stop_pipe[2] = {-1, -1};
  int print_listener = -1;
  int print_filler = -1;  // keeps a stalled accept queue full
  int status_listener = -1;
  int status_filler = -1;
  int info_socket = -1;
  int info_broadcast = -1;
  // The threads that serve connections, kept for the next one when idle,
  // and made by a thread of their own. The accept loops only hand a
  // connection over: making a thread there for every connection was slower
  // than a burst of connects, and the listener's queue overflowed.
  // Under pool_mu.
  std::mutex pool_mu;
  std::condition_variable pool_wake;  // the idle workers'
  std::condition_variable pool_grow;  // the spawner's
  std::list<std::thread> threads;
  std::vector<std::list<std::thread>::iterator> exited;  // to be joined
  std::deque<std::function<void()>> tasks;
  std::size_t idle_workers = 0;
  std::size_t starting_workers = 0;  // made, not yet looking for work
  std::thread spawner;

  std::vector<Bytes> print_conns;
  std::uint64_t print_bytes = 0;
  int print_closed = 0;
  int realtime_queries = 0;
  std::size_t print_held = 0;  // bytes in the receive buffers, all connections
  int print_turned_away = 0;
  // Sessions of a printer with a limit: those being served, and (busy
  // mode wait) the connections waiting their turn, in accept order.
  int open_sessions = 0;
  std::deque<std::size_t> session_queue;
  // The connections with automatic status on (under mu). frames_mu is
  // held by whoever sends frames or turns them on or off, from the reading
  // of the state to the last frame's send: frames go out in the order of
  // the states, and a connection leaves the list before its socket closes.
  // Taken before state_mu and mu.
  std::mutex frames_mu;
  std::vector<PrintSession*> automatic_status;
  int status_accepted = 0;
  std::vector<Bytes> status_requests;
  std::vector<Bytes> info_requests;

  // ------------------------------------------------------------- state
  // Print readers hold state_mu shared from their check of print_paused
  // through the count of what they read; a state change holds it alone.
  // So once a pausing change returns, no byte more is printed: what is
  // read from then on is held in the receive buffer.
  std::shared_mutex state_mu;
  std::atomic<bool> print_paused{false};
  bool state_rules_print = false;  // under mu
  // The state file as last read (under file_mu).
  std::mutex file_mu;
  std::string file_applied;  // the text whose state is in force
  bool file_failed = false;  // its failure to read is logged
  std::string file_refused;  // a text whose refusal is logged

  void Log(const std::string& line) {
    if (cfg->log) cfg->log(line);
  }
  void Notify() {
    std::lock_guard<std::mutex> lock(mu);
    changed.notify_all();
  }

  // printer_sim.cpp: waits that a stop ends, threads, sockets.
  int Wait(int fd, short events, int timeout_ms);  // 1 ready, 0 timed out, -1 stopping
  bool Sleep(int ms);                              // false when stopping
  void Spawn(std::function<void()> fn);  // on an idle worker, or a new one
  void Spawn(std::vector<std::function<void()>> fns);
  void SpawnerLoop();
  void StartWorker();  // under pool_mu
  void WorkerLoop(std::list<std::thread>::iterator self);
  int Listen(const std::string& address, std::uint16_t port, int backlog, std::string* error);
  int BindUdp(const std::string& address, std::uint16_t port, bool shared, std::string* error);
  bool FillQueue(const std::string& address, std::uint16_t port, int* filler, std::string* error);
  bool Open(const std::string& address, std::string* error);
  void CloseAll();
  bool SendAll(int c, const std::uint8_t* data, std::size_t size);

  // print_service.cpp
  void PrintLoop();
  void PrintConnection(int c, std::size_t index);
  bool WaitWhilePaused();  // false when stopping
  bool Relisten();         // false when stopping
  void Accepted(const int* accepted, std::size_t n);
  bool WaitForSession(std::size_t index);  // false when stopping
  void AnswerQueries(PrintSession& s, const std::vector<int>& queries);
  void SwitchAutomaticStatus(PrintSession& s, bool on);  // under mu
  void SendAutomaticStatus(PrintSession& s);
  void EndAutomaticStatus(PrintSession& s);
  // Bounded: a client that never reads loses what does not fit.
  bool SendReply(PrintSession& s, const std::uint8_t* data, std::size_t size, int wait_ms = 1000);

  // status_service.cpp
  void StatusLoop();
  void StatusConnection(int c);

  // info_service.cpp
  void InfoLoop();
  void InfoAnswer(sockaddr_in to);

  // printer_state.cpp
  // Puts REPLY in force; `rule` makes the state rule printing from now on.
  // Logged with its source ("from FILE") when that is not empty.
  void ApplyState(const Bytes& reply, bool rule, const std::string& source);
  Bytes StatusReplyNow() {
    std::lock_guard<std::mutex> lock(mu);
    return cfg->status_reply;
  }
  void ReadStateFile();  // applies the file's state when its text changed
  void WatchStateFile();
};

}  // namespace orvan::sim
