#include "info_query.h"

#include <vector>

#include "OrvanPrint.h"

namespace orvanprn {

InfoResult QueryInfo(const std::string& address, std::int32_t limit_s) {
  // As large as the longest texts a reply can carry, so nothing is cut.
  std::vector<char> first(1025, '\0'), second(1025, '\0');
  InfoResult r;
  r.error = orvan_info(address.c_str(), limit_s * 1000, first.data(), first.size(), second.data(), second.size());
  if (r.error == ORVAN_OK) {
    r.first = first.data();
    r.second = second.data();
  }
  return r;
}

Failure ExplainInfo(int error, const std::string& address, std::int32_t limit_s) {
  Call call;
  call.address = address;
  call.port = 3000;
  call.datagram = true;
  call.reply_s = limit_s;
  return Explain(error, call);
}

}  // namespace orvanprn
