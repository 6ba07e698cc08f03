/*
 * Moves single datagrams, with their descriptors, over Unix SEQPACKET sockets and turns errno into
 * a SocketStatus. One datagram carries one frame, so nothing here splits or joins data, and the
 * bytes are not interpreted. Sending leaves the caller's descriptors open; receiving puts new ones
 * into the Datagram.
 */
#include "ipc/FrameSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace bw::ipc {

bool makeSocketPair(UniqueFd& a, UniqueFd& b) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    a.reset(sv[0]);
    b.reset(sv[1]);
    return true;
}

bool isSeqpacketSocket(int fd) {
    int type = 0, domain = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return false;
    // getsockopt overwrites the length, so it is set again. The domain is checked too because the
    // type alone does not imply a Unix socket.
    len = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

SocketStatus sendDatagram(int socket, std::span<const uint8_t> bytes, std::span<const int> fds, SendMode mode) {
    // Keeps the copy below within `control`, which has room for exactly maxFds descriptors.
    if (fds.size() > FrameLimits::maxFds) return SocketStatus::failed;
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FrameLimits::maxFds)];
    if (!fds.empty()) {
        size_t payload = sizeof(int) * fds.size();
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        // The buffer length includes trailing padding, cmsg_len does not. For three descriptors on
        // 64-bit Linux that is 32 against 28.
        msg.msg_controllen = CMSG_SPACE(payload);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(payload);
        std::memcpy(CMSG_DATA(c), fds.data(), payload);
    }
    for (;;) {
        // MSG_NOSIGNAL makes a vanished peer show as EPIPE instead of a SIGPIPE that could end the
        // process.
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | (mode == SendMode::noWait ? MSG_DONTWAIT : 0));
        if (n >= 0) return size_t(n) == bytes.size() ? SocketStatus::ok : SocketStatus::failed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketStatus::wouldBlock;
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return SocketStatus::closed;
        if (errno == ETOOMANYREFS) return SocketStatus::descriptorsRefused;
        return SocketStatus::failed;
    }
}

SocketStatus sendFrame(int socket, const EncodedFrame& frame, SendMode mode) {
    return sendDatagram(socket, frame.bytes, frame.fds, mode);
}

SocketStatus receiveDatagram(int socket, bool wait, Datagram& out) {
    out.fds.clear();
    // One byte more than the largest frame, so an oversized datagram shows as truncated.
    thread_local uint8_t buffer[FrameLimits::maxFrameBytes + 1];
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FrameLimits::maxFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    for (;;) {
        // The flag sets close-on-exec as the descriptors arrive, leaving no gap in which another
        // thread's fork and exec could inherit them. With `wait`, an expired receive timeout comes
        // back as EAGAIN and so as wouldBlock.
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) {
        out.bytes.clear();
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketStatus::wouldBlock;
        if (errno == ECONNRESET) return SocketStatus::closed;
        return SocketStatus::failed;
    }
    // Descriptors are collected before the truncation check because the kernel has already
    // installed them in this process; returning first would leak them.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            out.fds.emplace_back(fd);
        }
    }
    out.bytes.assign(buffer, buffer + n);
    // MSG_CTRUNC means some descriptors were dropped, so indexes in the bytes could no longer be
    // matched and the whole datagram is given up.
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        out.fds.clear();
        return SocketStatus::truncated;
    }
    // A zero-length datagram is how SEQPACKET reports the peer's end.
    if (n == 0 && out.fds.empty()) return SocketStatus::closed;
    return SocketStatus::ok;
}

}  // namespace bw::ipc
