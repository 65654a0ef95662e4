// The web origins given with --allow-origin. A browser sends a page's
// origin in one exact spelling, and the agent compares it as text: an entry
// written any other way lets no page in, and "null" would let in every
// sandboxed frame of every site. Both are refused at start.
#pragma once

#include <string>

namespace orvan::agent {

// Empty when ORIGIN is a scheme, a host and an optional port as a browser
// writes it (https://till.example.com, http://localhost:8000); otherwise
// what is wrong with it, in words.
std::string OriginProblem(const std::string& origin);

}  // namespace orvan::agent
