// Large values travel out of line: the sender writes them into a memfd and seals it against
// writing, shrinking and growing, so the receiver can map it without the sender changing it (or
// truncating it under the mapping) afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/Blob.h"
#include "platform/UniqueFd.h"
#include "platform/Expected.h"

namespace bw::ipc {

enum class MemfdError { systemFailure, notSealed, sizeMismatch, tooLarge, sparse };

// A sealed memfd holding a copy of the bytes; invalid on failure.
UniqueFd makeSealedMemfd(const uint8_t* bytes, size_t size);

// Maps a received memfd read-only after checking its seals, that it holds exactly `expectedSize`
// bytes (at most `maxSize`) and that it has no holes, before mapping anything.
Expected<Blob, MemfdError> mapSealedMemfd(int fd, uint64_t expectedSize, uint64_t maxSize);

}  // namespace bw::ipc
