// The simulators' census of their own descriptors. Every socket and pipe a
// simulator opens or closes goes through these, under one lock that
// ForeignDescriptors() also takes, so a census never sees one half-way.
#pragma once

namespace orvan::sim::detail {

int TrackedSocket(int type);  // AF_INET, close-on-exec
int TrackedAccept(int listener);
bool TrackedPipe(int fds[2]);
void TrackedClose(int fd);  // -1 is ignored

}  // namespace orvan::sim::detail
