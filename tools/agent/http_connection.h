// The HTTP server's connections, under the agent's own limits rather than
// the library's: the whole request head within one deadline and one size,
// every later wait bounded, a thread per connection up to a cap. The agent's
// API and the dispatcher's serve through it.
#pragma once

#include <string>

#include <httplib.h>

#include "http.h"

namespace orvan::agent {

// {"error": MESSAGE}, the body of every refusal.
std::string ErrorBody(const std::string& message);

// From a handler: the answer is the last thing on this connection (its
// request body was not read, or the client is refused).
void CloseAfterAnswer();

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(const HttpOptions& options);

 private:
  bool process_and_close_socket(socket_t sock) override;

  const HttpOptions& options_;
};

// The task queue for httplib::Server::new_task_queue: a thread for each
// connection being served, up to MAX_THREADS. An event stream holds its
// thread while it is open, so a small fixed pool would let a few streams
// stop the API.
httplib::TaskQueue* NewConnectionThreads(int max_threads);

}  // namespace orvan::agent
