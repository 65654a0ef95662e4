// main() for tests that need a network of their own: before any thread
// exists, the process moves into a new network namespace (and, when not
// root, a user namespace that maps it to root there) and sets up a veth pair
// with 192.0.2.1/24 and a route for the limited broadcast 255.255.255.255.
// Nothing sent there can leave the namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

std::string g_unavailable = "namespace not set up";

bool WriteFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string EnterNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno);
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return "cannot map the user namespace";
  }
  const char* setup =
      "ip link set lo up && "
      "ip link add veth0 type veth peer name veth1 && "
      "ip addr add 192.0.2.1/24 dev veth0 && "
      "ip link set veth0 up && ip link set veth1 up && "
      "ip route add 255.255.255.255 dev veth0";
  std::string cmd = std::string("(") + setup + ") >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "ip could not set up the namespace (is iproute2 installed?)";
  return "";
}

}  // namespace

namespace orvan::test {

const char* NetnsUnavailable() { return g_unavailable.empty() ? nullptr : g_unavailable.c_str(); }

}  // namespace orvan::test

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing) g_unavailable = EnterNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
