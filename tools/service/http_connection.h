// The HTTP server's connections, under our own limits rather than the
// library's: the whole request head within one deadline and one size, every
// later wait bounded, a thread per connection up to a cap. The agent's API
// and the dispatcher's serve through it.
#pragma once

#include <cstddef>
#include <string>

#include <httplib.h>

#include "platform.h"

namespace orvan::service {

// {"error": MESSAGE}, the body of every refusal.
std::string ErrorBody(const std::string& message);

// From a handler: the answer is the last thing on this connection (its
// request body was not read, or the client is refused).
void CloseAfterAnswer();

// What the agent's API and the dispatcher's answer and check alike.
std::string Lower(std::string s);
// Without the spaces and tabs around it.
std::string Trim(const std::string& s);
// In time that does not tell how much of a secret matched.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

void Answer(httplib::Response& res, int status, const std::string& body, const char* type = "application/json");
// STATUS with ErrorBody(MESSAGE).
void AnswerError(httplib::Response& res, int status, const std::string& message);

// True when REQ carries "Authorization: Bearer TOKEN"; otherwise RES is
// the 401 refusal, the connection closing after it.
bool BearerTokenGiven(const httplib::Request& req, httplib::Response& res, const std::string& token);

// A request's announced body length against MAX. A POST with neither a
// length nor chunks is given a length of 0 (HTTP/1.1 gives it an empty
// body; the library would read one until the client closes), so that an
// oversized body is refused before a byte of it is read.
enum class BodyLength { Fine, Bad, TooLarge };
BodyLength CheckBodyLength(const httplib::Request& req, std::size_t max);

// What every connection is held to.
struct ConnectionLimits {
  int read_timeout_ms = 5000;   // the whole request head, and each wait for body bytes
  int write_timeout_ms = 5000;  // each wait for the client to take more of the answer
  std::size_t max_header = 16 * 1024;
  int max_connections = 128;    // served at once; later ones wait for a free thread
  int keep_alive_ms = 5000;
};

// The server both programs run: LIMITS on every connection, a thread for
// each, and a listening socket of our own options.
class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(const ConnectionLimits& limits);

  // Listens on HOST:PORT (0: any free port); the port, or 0 with *error.
  int Bind(const std::string& host, int port, std::string* error);

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ConnectionLimits limits_;
  platform::SocketHandle listener_ = 0;  // the listening socket, once made
  bool have_listener_ = false;
};

// The task queue for httplib::Server::new_task_queue: a thread for each
// connection being served, up to MAX_THREADS. An event stream holds its
// thread while it is open, so a small fixed pool would let a few streams
// stop the API.
httplib::TaskQueue* NewConnectionThreads(int max_threads);

}  // namespace orvan::service
