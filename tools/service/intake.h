// What every job passes before it is stored, whichever way it came (a post
// to the API, a message from the broker): the same refusals, in the same
// words, from one place.
#pragma once

#include <string>

namespace orvan::service {

// The bytes to print for a job body: raw bytes as they are, or a receipt
// document composed. False, with the refusal's words, for an empty body, a
// receipt that names an image file (a job has no folder, and the agent
// reads no file a job names) or one the composer refuses.
bool ComposeJob(bool receipt, std::string body, std::string* bytes, std::string* error);

}  // namespace orvan::service
