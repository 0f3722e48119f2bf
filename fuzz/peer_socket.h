// The fuzzer's bytes as a peer would have sent them: the read end of a socket pair whose
// other end wrote them all and closed.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "wsclient/frame.h"

// write(fd) sends on the writing end, whose buffer holds a whole input. -1 when no pair
// could be made.
template <class Write>
int peer_socket(Write&& write) {
    int fd[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) return -1;
    int big = 1 << 20;
    ::setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    write(fd[1]);
    ::close(fd[1]);
    return fd[0];
}

inline int peer_socket(const uint8_t* data, size_t size) {
    return peer_socket([&](int fd) { wsclient::send_all(fd, data, size); });
}
