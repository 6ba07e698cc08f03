// The frame decoder on arbitrary datagrams, with up to three passed descriptors of assorted kinds
// (sealed memfds of two sizes, an unsealed one, a pipe) chosen by the first byte.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzTarget.h"
#include "ipc/Frame.h"
#include "ipc/SealedMemfd.h"
#include "platform/UniqueFd.h"

namespace bw::ipc {
using bw::UniqueFd;

namespace {

UniqueFd descriptor(int kind) {
    static const uint8_t bytes[16] = {'0', '1', '2', '3', '4', '5', '6', '7', 0xE2, 0x82, 0xAC, 'b', 'c', 'd', 'e', 0xFF};
    switch (kind) {
    case 0: return makeSealedMemfd(bytes, 11);
    case 1: return makeSealedMemfd(bytes, 16);
    case 2: {
        UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC));
        if (fd && ::ftruncate(fd.get(), 16) != 0) fd.reset();
        return fd;
    }
    default: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return {};
        ::close(p[1]);
        return UniqueFd(p[0]);
    }
    }
}

}  // namespace

BW_FUZZ_TARGET(IpcFrameFuzzer) {
    if (size == 0) return 0;
    std::vector<UniqueFd> fds;
    int count = data[0] & 3;
    for (int i = 0; i < count; ++i) fds.push_back(descriptor((data[0] >> (2 + 2 * i)) & 3));
    auto frame = decodeFrame(std::span<const uint8_t>(data + 1, size - 1), std::move(fds));
    if (frame) {
        // Whatever decodes must encode again.
        for (const auto& v : frame->values)
            if (v.kind() == ValueKind::file) return 0;
        if (!encodeFrame(*frame)) __builtin_trap();
    }
    return 0;
}

}  // namespace bw::ipc
