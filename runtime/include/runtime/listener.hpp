#pragma once
// Listening and connecting by address and port, and addresses for a log line.
//
// listen(address, port, backlog) makes a TCP socket that listens on a
// numeric IPv4 or IPv6 address ("127.0.0.1", "0.0.0.0", "::1", "::") or on
// "localhost", which is 127.0.0.1, and returns it: non-blocking and
// close-on-exec, as socket.hpp's calls need, with SO_REUSEADDR, so that a
// server restarted at once can take its port again.  Port 0 lets the system
// pick one, which localPort() tells.  It never waits.
//
// connectTo(host, port, deadline, stop) returns a connected non-blocking,
// close-on-exec socket.  A host that is no numeric address is resolved
// (getaddrinfo) on a thread apart from the workers (runBlocking in
// blocking.hpp), while the calling task parks; each address it names is
// tried in turn, as socket.hpp's connect() does it, until one connects.  The
// deadline and stop are those of connect(): they end a connection that
// waits, with ETIMEDOUT or ECANCELED, and no other address is tried after
// them; but the resolution itself runs to its end, which for a name the
// resolver must ask the network about may take its own timeout (seconds).
//
// Each returns -1 with the reason in lastError() (socket.hpp) when it fails:
// listen() with EINVAL for an address it cannot read, or the errno of the
// system call that failed (EADDRINUSE, say); connectTo() with that of the
// last address tried (ECONNREFUSED, say), or, if the name did not resolve,
// EHOSTUNREACH (no such name), EAGAIN (the resolver could not answer for
// now), ENOMEM, or EMFILE or ENFILE (out of descriptors, the resolver could
// not look).  Close what they return with closeDescriptor().
//
// formatAddress() writes an IPv4 address as "127.0.0.1:6379", an IPv6 one as
// "[::1]:6379", a local socket's as "unix:" and its path (an abstract name
// as "unix:@" and the name, each NUL in it as '@'), for a log line.  It
// reads no more of a local address than a sockaddr_un holds, whatever
// `length` says.
//
//   int listener = runtime::listen("127.0.0.1", 0);
//   int port = runtime::localPort(listener);
//   int client = runtime::connectTo("localhost", port, runtime::deadlineAfter(std::chrono::seconds(5)), stop);

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "descriptor.hpp"

namespace runtime {

int listen(const char* address, std::uint16_t port, int backlog = SOMAXCONN);

int connectTo(const char* host, std::uint16_t port, std::chrono::steady_clock::time_point deadline = noDeadline,
              const std::stop_token& stop = {});

std::string formatAddress(const sockaddr* address, socklen_t length);

// The port a TCP socket is bound to, or -1 with errno.
int localPort(int fd);

}  // namespace runtime
