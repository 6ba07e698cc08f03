// Datagrams with descriptors over AF_UNIX/SOCK_SEQPACKET sockets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipc/Frame.h"
#include "platform/UniqueFd.h"

namespace bw::ipc {

// `descriptorsRefused`: the kernel would not pass the descriptors just now, since too many of the
// user's are in flight (counted across all its processes); the socket itself is fine.
enum class SocketStatus { ok, wouldBlock, closed, failed, truncated, descriptorsRefused };

// A connected SEQPACKET pair, close-on-exec; both invalid on failure.
bool makeSocketPair(UniqueFd& a, UniqueFd& b);
// True when `fd` is a connected AF_UNIX SEQPACKET socket.
bool isSeqpacketSocket(int fd);

enum class SendMode { wait, noWait };
// With `wait`, blocks while the peer's buffer is full; with `noWait`, answers `wouldBlock` then.
// Never raises SIGPIPE.
SocketStatus sendDatagram(int socket, std::span<const uint8_t> bytes, std::span<const int> fds,
                          SendMode mode = SendMode::wait);
SocketStatus sendFrame(int socket, const EncodedFrame& frame, SendMode mode = SendMode::wait);

struct Datagram {
    std::vector<uint8_t> bytes;
    std::vector<UniqueFd> fds;
};
// One datagram; `truncated` when it or its descriptors did not fit (the descriptors that did
// arrive are closed).
SocketStatus receiveDatagram(int socket, bool wait, Datagram& out);

}  // namespace bw::ipc
