// A network receipt printer on an IPv4 address of this host: raw print (TCP),
// status (TCP) and device information (UDP) on the printers' ports, with
// fault modes. The tests run it in-process; orvan-printer-sim runs it as a
// program. POSIX only: it runs natively beside the library under test.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvan::sim {

using Bytes = std::vector<std::uint8_t>;

enum class PrintMode {
  Drain,          // read and record everything
  NeverRead,      // accept, then never read (the sender's limit ends its write)
  SlowRead,       // one byte per slow_read_interval_ms
  CloseAfter,     // read close_after bytes, then close
  ResetAfter,     // read close_after bytes, then reset the connection
  StallHandshake  // never complete a handshake: the accept queue is kept full
};

enum class StatusMode {
  Reply,              // read the request, wait status_delay_ms, send the reply
  Silent,             // read the request, never answer
  CloseWithoutReply,  // read the request, close
  Trickle,            // send the reply one byte per trickle_interval_ms
  Reset,              // read the request, reset the connection
  StallHandshake,     // never complete a handshake: the accept queue is kept full
};

// How the print service answers DLE EOT n, the real-time status query.
enum class RealtimeMode {
  // One reply byte per query, those of one read in one write; GS a is
  // obeyed. The default, as on every real printer: a job of arbitrary
  // bytes holds DLE EOT by chance, and its sender must read (and may throw
  // away) the answers for its connection to end cleanly.
  Reply,
  Silent,      // never answer, and GS a is not obeyed: a printer that takes every byte as data
  Split,       // one byte per write, trickle_interval_ms apart
  Slow,        // wait status_delay_ms before each reply
  Garbage,     // every reply byte with bit 7 set, breaking its fixed bits
  Stale,       // also one reply byte (DLE EOT 4's) as soon as a connection is accepted
  AsbBetween,  // after the reply to each DLE EOT 1, an automatic status frame and an XOFF
};

// What a printer that takes print_sessions connections at a time does
// with one more.
enum class BusyMode {
  Refuse,  // closes its listener while full, so a connect is refused
  Reset,   // accepts it and resets it at once
  Wait,    // accepts it and leaves it unread until a session ends
};

struct Config {
  std::string address;  // empty: a free address in 127.0.0.0/8 is chosen
  std::uint16_t print_port = 9100;
  std::uint16_t status_port = 4000;
  std::uint16_t info_port = 3000;
  bool serve_print = true;
  bool serve_status = true;
  bool serve_info = true;

  PrintMode print_mode = PrintMode::Drain;
  std::size_t close_after = 0;
  int slow_read_interval_ms = 1000;
  int print_receive_buffer = 0;  // SO_RCVBUF of accepted connections; 0 = system's
  // The printer's receive buffer: while the state stops printing, a
  // connection is read on until it holds this many bytes not yet printed
  // (real-time queries among them are answered as they arrive), then not
  // at all, so that the sender blocks. The held bytes are printed (counted,
  // recorded, kept) once the state clears; a stop loses them, as a printer
  // switched off does. 0: nothing is read while stopped.
  std::size_t print_buffer = 4096;
  // Connections served at a time; 0: no limit. One more is met as
  // busy_mode says.
  int print_sessions = 0;
  BusyMode busy_mode = BusyMode::Refuse;
  RealtimeMode realtime_mode = RealtimeMode::Reply;
  // What a printer sends on a print connection of its own accord, beside
  // the answers to its commands (none of it while realtime_mode is Silent):
  // an automatic status frame every talk_frames_ms (0: none), from the
  // accept until its close; one byte, XON, once it has read the end of the
  // job (the sender's half-close); and, with talk_never_close, no close of
  // its own side after the sender's: the connection is held until the stop.
  int talk_frames_ms = 0;
  bool talk_after_end = false;
  bool talk_never_close = false;
  // false: count what the print connections receive but keep none of it, so
  // a long throughput run does not grow the simulator's memory.
  bool record_print = true;

  StatusMode status_mode = StatusMode::Reply;
  Bytes status_reply = {0x16, 0x00, 0x00, 0x00};
  int status_delay_ms = 0;
  int trickle_interval_ms = 20;

  // Device information: a reply built from the three texts unless `info_raw`
  // is set, which is sent as it is (any length).
  std::string info_address;  // empty: the simulator's own address
  std::string maker1 = "Orvan Systems";
  std::string maker2 = "ORV-80 Receipt";
  bool use_info_raw = false;
  Bytes info_raw;
  bool info_silent = false;
  int info_delay_ms = 0;
  int info_answers = 1;           // replies per request
  int info_interval_ms = 0;       // between replies
  bool info_from_other_port = false;  // answer only from a port other than info_port
  int info_flood = 0;             // datagrams from other ports before the answer
  Bytes info_flood_raw;           // what the flood carries; empty: the answer itself
  // Also take requests sent to this broadcast address (shared with other
  // simulators through SO_REUSEADDR) and answer from the own address.
  std::string broadcast_address;

  // The printer's state, as a person or a test sets it while it runs: a file
  // holding a status name (StatusPresets) or hex digits, read afresh for
  // every status request and watched every state_poll_ms. Its state is the
  // status reply (and the real-time one) and also rules the print service:
  // with the paper end or the cover open, nothing prints until it clears,
  // and print connections are read only into the print_buffer. A missing,
  // unreadable or unparsable file keeps the last state. Empty: no file.
  std::string state_file;
  int state_poll_ms = 50;

  // Keep each print connection as jobs_dir/job-NNNN.bin (NNNN its number
  // from 0001, in accept order), written under a hidden temporary name in
  // the same folder and renamed when the connection ends, so that a reader
  // of the folder never sees a job half-written. The folder is made if
  // missing. Empty: no files.
  std::string jobs_dir;
  // Also job-NNNN.png and job-NNNN.txt (the text layer, then the report),
  // each renamed into place before the job's .bin.
  bool render_jobs = false;
  int render_paper = 576;  // the paper's width for the render, in dots

  // One line per exchange.
  std::function<void(const std::string&)> log;

  // Each block of print data as it arrives, with its connection's number
  // (from 1), called on that connection's own thread; with record_print
  // false a program can stream what it receives instead of keeping it.
  std::function<void(int connection, const std::uint8_t* data, std::size_t size)> on_print;
};

// The reply layout: address text at 64, first maker text at 214, second at
// 246, zeros elsewhere; `size` bytes long (at least large enough for the
// texts when 0).
Bytes MakeInfoReply(const std::string& address, const std::string& maker1,
                    const std::string& maker2, std::size_t size = 0);

// The ready-made status replies by name: fine, paper-near-end, paper-end,
// cover-open, cutter-error, drawer-open, busy.
const std::map<std::string, Bytes>& StatusPresets();

// A state as a state file holds it: a name of StatusPresets or hex digits
// (two a byte, an optional 0x, spaces or colons between bytes; 1 to 2048
// bytes), surrounding white space ignored. False, with *error, otherwise.
bool ParseState(const std::string& text, Bytes* reply, std::string* error = nullptr);

// The reply to DLE EOT n (1 to 4) of a printer in the state REPLY (the
// status service's four bytes; missing ones read as 0): the same flags, in
// the real-time layout, with its fixed bits (b & 0x93) == 0x12.
std::uint8_t RealtimeStatusByte(const Bytes& reply, int n);

// The automatic status frame of a printer in the state REPLY: its first
// four bytes with the frame's fixed bits forced (bits 0, 1 and 7 of the
// first clear and bit 4 set; bits 4 and 7 of the others clear).
Bytes AutomaticStatusFrame(const Bytes& reply);

// Whether a printer with this status stops printing: the paper end or the
// cover open (bits the status codec reads as IsPaperEnd and IsCoverOpen).
bool StopsPrinting(const Bytes& reply);

class PrinterSim {
 public:
  explicit PrinterSim(Config config = Config());
  ~PrinterSim();
  PrinterSim(const PrinterSim&) = delete;
  PrinterSim& operator=(const PrinterSim&) = delete;

  bool Start(std::string* error = nullptr);
  void Stop();
  const std::string& address() const { return config_.address; }

  // Changes that take effect from the next exchange. SetStatusReply changes
  // only the answer, unless the state rules printing (state_file set, or
  // SetState called): then it is the state.
  void SetStatusReply(const Bytes& reply);
  // Sets the printer's state, as a state file would (until the file next
  // changes): the status reply, and from now on the state rules printing.
  // False, with *error, for a text ParseState refuses.
  bool SetState(const std::string& name_or_hex, std::string* error = nullptr);
  void SetStatusMode(StatusMode mode, int delay_ms = 0);
  void SetRealtimeMode(RealtimeMode mode);
  void SetPrintMode(PrintMode mode, std::size_t close_after = 0);
  void SetInfo(const Config& info_fields);  // copies the info_* and maker fields

  // What was received.
  std::vector<Bytes> PrintConnections() const;  // bytes of each connection, in accept order
  Bytes Printed() const;                        // all of them, concatenated
  int PrintAccepted() const;
  int PrintClosed() const;                      // connections the peer has closed
  std::uint64_t PrintedBytes() const;           // bytes received on all print connections
  int StatusAccepted() const;
  std::vector<Bytes> StatusRequests() const;
  int InfoRequests() const;
  std::vector<Bytes> InfoRequestBytes() const;
  Bytes StatusReply() const;  // the current state's reply
  int RealtimeQueries() const;      // DLE EOT queries received on print connections
  std::size_t PrintHeld() const;    // bytes held in the receive buffers, not yet printed
  int PrintTurnedAway() const;      // connections reset for want of a session
  int PrintSessions() const;        // print connections being served now (not waiting)
  bool PrintPaused() const;   // nothing prints: print connections only fill the buffer

  // Wait, bounded, until a condition on the records holds.
  bool WaitFor(const std::function<bool()>& condition, int timeout_ms) const;

 private:
  struct Impl;
  Config config_;
  std::unique_ptr<Impl> impl_;
};

// The sockets of this process that no simulator holds: what the library (or
// the test) has open. Taken under the simulators' lock, so a connection
// being accepted or closed is never seen half-way.
std::set<int> ForeignDescriptors();

// Resident memory of this process in KiB.
long ResidentKiB();

}  // namespace orvan::sim
