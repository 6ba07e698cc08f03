// One datagram of a connection: a message, a reply, the refusal of a reply, a goodbye, or (on a
// control socket) a new connection. Frames come from a peer we do not trust: the decoder checks
// every size before it allocates or maps, every tag, count, Boolean and text, and refuses the
// whole frame at the first fault.
//
// Layout (little-endian): "BWI1", kind u8, 0 u8, selector length u16, call id u64, selector
// bytes, value count u16, then each value as a tag byte and its payload:
//   0 null | 1 bool u8 (0 or 1) | 2 int64 | 3 double bits | 4 text u32 len + bytes |
//   5 data u32 len + bytes | 6 text out of line u64 len + fd index u8 |
//   7 data out of line u64 len + fd index u8 | 8 file, fd index u8
// Every passed descriptor is used by exactly one value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipc/IpcValue.h"
#include "platform/UniqueFd.h"
#include "platform/Expected.h"

namespace bw::ipc {

enum class FrameKind : uint8_t { message = 1, reply = 2, noReply = 3, goodbye = 4, newConnection = 5 };

struct Frame {
    FrameKind kind = FrameKind::message;
    uint64_t callId = 0;  // 0: a message that wants no reply
    std::string selector;
    std::vector<IpcValue> values;
};

namespace FrameLimits {
inline constexpr size_t maxFrameBytes = 65536;
inline constexpr size_t maxSelectorBytes = 255;
inline constexpr size_t maxValues = 64;
inline constexpr size_t maxFds = 64;
// Texts and data above this size travel in a sealed memfd.
inline constexpr size_t inlineBytes = 16384;
inline constexpr uint64_t maxOutOfLineBytes = uint64_t(1) << 30;
}  // namespace FrameLimits

enum class FrameError {
    truncated,
    badMagic,
    badKind,
    badHeader,
    badSelector,
    tooManyValues,
    badTag,
    badBoolean,
    badUtf8,
    badFdIndex,
    unusedFd,
    badMemfd,
    tooLarge,
    trailingBytes,
    systemFailure,
};

struct EncodedFrame {
    std::vector<uint8_t> bytes;
    std::vector<int> fds;           // in index order; memfds are owned below, files by their values
    std::vector<UniqueFd> memfds;
    uint64_t outOfLineBytes = 0;    // held in the memfds
};

Expected<EncodedFrame, FrameError> encodeFrame(const Frame& frame);
// Takes the received descriptors; those not handed to a value are closed.
Expected<Frame, FrameError> decodeFrame(std::span<const uint8_t> bytes, std::vector<UniqueFd> fds);

}  // namespace bw::ipc
