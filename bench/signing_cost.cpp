// The agent's cost of checking a signed job, per job: ReadJobMessage on a
// v2 message with a trusted key (the JSON read, the raw spans, the SHA-256
// of the body, the Ed25519 verification, the topic and time checks) against
// the same job as an unsigned v1 message read by the same function with no
// key. p50 and p99 of each, over JOBS messages of each body size, and of the
// difference (what signing adds). Target: the signed check's p99 < 1 ms.
//
//   orvan_signing_cost [--jobs N] [--smoke] [--out FILE.json]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cloud_protocol.h"
#include "job_keys.h"
#include "job_signature.h"

namespace {

using namespace orvan::cloud;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A receipt of about SIZE bytes: lines of text, as a till's would be.
std::string Receipt(std::size_t size, int n) {
  std::string r = "{\"elements\":[";
  int line = 0;
  while (r.size() + 60 < size) {
    r += "{\"text\":\"Item " + std::to_string(n) + "-" + std::to_string(line++) + "  ......................  4.50\"},";
  }
  r += "{\"cut\":\"partial\"}]}";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 20000;
  bool smoke = false;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--jobs") && i + 1 < argc) jobs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--smoke")) smoke = true;
    else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
  }
  if (smoke) jobs = 200;
  std::string priv, pub, kid, error, pem;
  if (!GenerateKeyPair("bench", &priv, &pub, &kid, &error) || !SplitKeyFile(priv, &kid, &pem, &error)) {
    std::fprintf(stderr, "orvan_signing_cost: %s\n", error.c_str());
    return 1;
  }
  auto key = SigningKey::FromPem(pem, kid, &error);
  TrustedKeys trust;
  std::string pub_pem;
  SplitKeyFile(pub, &kid, &pub_pem, &error);
  if (!key || !trust.AddPem(pub_pem, kid, &error)) {
    std::fprintf(stderr, "orvan_signing_cost: %s\n", error.c_str());
    return 1;
  }
  const Topic topic{TopicKind::Jobs, "shop-0001", "front"};
  const IntakeRules signed_rules{&trust, 7LL * 24 * 3600 * 1000};
  const IntakeRules plain_rules;
  std::string json = "{\"orvan_signing_cost\":[";
  bool over = false;
  for (std::size_t size : {std::size_t{2048}, std::size_t{16384}, std::size_t{200000}}) {
    const int count = size > 100000 ? std::max(20, jobs / 20) : jobs;
    std::vector<std::string> v2, v1;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    for (int n = 0; n < count; ++n) {
      JobMessage job;
      job.key = "order-" + std::to_string(n);
      job.expires_ms = now + 600000;
      job.receipt = true;
      job.body = Receipt(size, n);
      v2.push_back(SignedJobJson(*key, FieldsForJob("shop-0001", "front", job, now, "")));
      v1.push_back(JobMessageJson(job));
    }
    std::vector<double> signed_us, plain_us;
    for (int n = 0; n < count; ++n) {
      // Each message read once in each form, in turn, so that both meet
      // the same caches and the same moments of the machine.
      for (int form = 0; form < 2; ++form) {
        const bool is_signed = (form == 0) == (n % 2 == 0);
        JobMessage job;
        std::string key_seen, reason;
        const auto t0 = Clock::now();
        const bool ok = ReadJobMessage(is_signed ? v2[n] : v1[n], topic, is_signed ? signed_rules : plain_rules, now,
                                       &job, &key_seen, &reason);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (!ok) {
          std::fprintf(stderr, "orvan_signing_cost: refused: %s\n", reason.c_str());
          return 1;
        }
        (is_signed ? signed_us : plain_us).push_back(us);
      }
    }
    const double s50 = Percentile(signed_us, 50), s99 = Percentile(signed_us, 99);
    const double p50 = Percentile(plain_us, 50), p99 = Percentile(plain_us, 99);
    std::printf("signed job check, receipt of %6zu bytes, %5d jobs: p50 %7.1f us  p99 %7.1f us   "
                "(unsigned read p50 %7.1f  p99 %7.1f us; signing adds %6.1f us at the median)%s\n",
                size, count, s50, s99, p50, p99, s50 - p50, size > 100000 ? "" : "   target p99 < 1000 us");
    if (size <= 100000 && s99 >= 1000) over = true;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s{\"receipt_bytes\":%zu,\"jobs\":%d,\"signed_p50_us\":%.2f,\"signed_p99_us\":%.2f,"
                  "\"unsigned_p50_us\":%.2f,\"unsigned_p99_us\":%.2f}",
                  size == 2048 ? "" : ",", size, count, s50, s99, p50, p99);
    json += buf;
  }
  json += "]}\n";
  if (!out.empty()) {
    std::FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      std::fputs(json.c_str(), f);
      std::fclose(f);
    }
  }
  if (over && !smoke) std::printf("orvan_signing_cost: the signed check's p99 is over 1 ms\n");
  return 0;
}
