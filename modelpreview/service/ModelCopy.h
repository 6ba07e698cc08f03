// The service's private copy of a received model file: only a regular file of 1 to maxFileSize
// bytes, copied from its start in 1 MiB chunks, so memory does not grow with the file. The size
// limit holds for the bytes actually read, since the file may grow after it was measured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "modelpreview/ModelPreviewImportError.h"
#include "platform/Expected.h"

namespace bw::ModelCopy {

inline constexpr std::int64_t chunkSize = 1 << 20;

// The file's size when it may be copied: failed when its status cannot be read or it is not a regular
// file; tooLarge when it is empty or above maxFileSize, as the importer answers in process.
Expected<std::int64_t, ModelPreviewImportError> checkSource(int fd, std::int64_t maxFileSize);

// Copies every byte of `fd` into a new file at `destination`: failed when that file cannot be made or
// a read or write fails, or when `expired` answers true between two chunks (a file that trickles in
// must not hold the import queue); tooLarge as soon as the bytes read exceed maxFileSize. The partial
// copy stays for the caller to remove.
std::optional<ModelPreviewImportError> copyBytes(int fd, const std::filesystem::path& destination,
                                                 std::int64_t maxFileSize, const std::function<bool()>& expired);

// checkSource() and then copyBytes().
std::optional<ModelPreviewImportError> copyModel(int fd, const std::filesystem::path& destination,
                                                 std::int64_t maxFileSize, const std::function<bool()>& expired);

}  // namespace bw::ModelCopy
