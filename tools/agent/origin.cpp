#include "origin.h"

#include <cctype>

namespace orvan::agent {

std::string OriginProblem(const std::string& origin) {
  if (origin == "null")
    return "\"null\" is the origin of every sandboxed frame and local file, whoever made it; name the till's origin";
  if (origin.find('*') != std::string::npos) return "there is no wildcard: give each origin (repeatable)";
  std::string scheme;
  if (origin.rfind("http://", 0) == 0) {
    scheme = "http";
  } else if (origin.rfind("https://", 0) == 0) {
    scheme = "https";
  } else {
    return "an origin begins with http:// or https://";
  }
  const std::string rest = origin.substr(scheme.size() + 3);
  if (rest.empty()) return "no host after " + scheme + "://";
  if (rest.find_first_of("/?#") != std::string::npos)
    return "an origin has no path, not even a last '/': " + scheme + "://" + rest.substr(0, rest.find_first_of("/?#"));
  for (char c : rest) {
    if (std::isupper(static_cast<unsigned char>(c))) return "a browser sends the host in lower case";
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']' &&
        c != '_')
      return std::string("'") + c + "' cannot stand in a host";
  }
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return "the port is 1 to 65535";
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
      return "a browser leaves the default port out: " + scheme + "://" + rest.substr(0, colon);
  }
  return "";
}

}  // namespace orvan::agent
