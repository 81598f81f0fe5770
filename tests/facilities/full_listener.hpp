#pragma once
// A loopback listener whose queue of connections is full, so that the system
// drops a new connection's handshake and a connect to it waits.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "runtime/descriptor.hpp"

namespace facilities {

class FullListener {
 public:
  FullListener() {
    sockaddr_in address = this->address();
    socklen_t length = sizeof address;
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, ::listen(fd_, 0));
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
    // Connects without the runtime until a connection stays unmade.
    address = this->address();
    for (int attempt = 0; attempt < 16; ++attempt) {
      queued_.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(queued_.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd connection{queued_.back(), POLLOUT, 0};
      if (::poll(&connection, 1, 200) == 0) {
        return;
      }
    }
    ADD_FAILURE() << "every connection was made: the listener's queue never filled";
  }
  ~FullListener() {
    for (int fd : queued_) {
      runtime::closeDescriptor(fd);
    }
    runtime::closeDescriptor(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::uint16_t port() const { return port_; }
  sockaddr_in address() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
  std::vector<int> queued_;
};

}  // namespace facilities
