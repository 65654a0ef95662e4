// The signed-job code as the Windows build compiles it, for the Wine tests:
// reads requests from the file argv[1], one JSON object a line, and writes
// one answer a line to argv[2].
//   {"op":"trust","kid":K,"pem":P}                 -> {"ok":b,"error":E}
//   {"op":"read","payload":M,"shop":S,"printer":P,"now":MS,"keep":MS}
//                                                  -> {"ok":b,"reason":R,"key":K,"receipt":b,"body_b64":B}
//   {"op":"canonical","payload":M}                 -> {"ok":b,"text":T}
//   {"op":"sign","pem":P,"kid":K,"text":T}         -> {"sig_b64":S}
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud_protocol.h"
#include "job_keys.h"
#include "job_signature.h"

int main(int argc, char** argv) {
  using namespace orvan::cloud;
  using json = nlohmann::json;
  if (argc != 3) {
    std::fprintf(stderr, "usage: signature_probe IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ofstream out(argv[2], std::ios::binary);
  TrustedKeys trust;
  std::string line;
  while (std::getline(in, line)) {
    const json req = json::parse(line, nullptr, false);
    if (req.is_discarded()) return 3;
    const std::string op = req.value("op", "");
    json answer;
    if (op == "trust") {
      std::string error;
      answer["ok"] = trust.AddPem(req["pem"].get<std::string>(), req["kid"].get<std::string>(), &error);
      answer["error"] = error;
    } else if (op == "read") {
      Topic topic{TopicKind::Jobs, req["shop"].get<std::string>(), req["printer"].get<std::string>()};
      const IntakeRules rules{&trust, req["keep"].get<std::int64_t>()};
      JobMessage job;
      std::string key_seen, reason;
      const bool ok =
          ReadJobMessage(req["payload"].get<std::string>(), topic, rules, req["now"].get<std::int64_t>(), &job,
                         &key_seen, &reason);
      answer = {{"ok", ok}, {"reason", reason}, {"key", ok ? job.key : key_seen}, {"receipt", job.receipt},
                {"body_b64", ok ? EncodeBase64(job.body) : std::string()}};
    } else if (op == "canonical") {
      SignedJob s;
      std::string reason;
      const bool ok = ParseSignedJobMessage(req["payload"].get<std::string>(), &s, &reason);
      answer = {{"ok", ok}, {"text", ok ? CanonicalBytes(s.fields) : reason}};
    } else if (op == "sign") {
      std::string error;
      auto key = SigningKey::FromPem(req["pem"].get<std::string>(), req["kid"].get<std::string>(), &error);
      answer = {{"sig_b64", key ? EncodeBase64(key->Sign(req["text"].get<std::string>())) : std::string()},
                {"error", error}};
    } else {
      return 3;
    }
    out << answer.dump() << "\n";
  }
  return out.good() ? 0 : 1;
}
