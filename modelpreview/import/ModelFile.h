// The model file itself, taken through the size rule of the service's copy, so a direct caller of the
// importer is as safe as the service: a regular file of at most maxFileSize bytes, read in bounded
// chunks under a running total (a file that grows while it is read is refused, not followed).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "modelpreview/HugePages.h"
#include "modelpreview/ModelPreviewImportError.h"
#include "platform/Expected.h"
#include "platform/UniqueFd.h"

namespace bw::ModelFile {

inline constexpr std::int64_t chunkSize = 1024 * 1024;

// Opened without blocking, so a FIFO cannot hang the open. failed for anything but a regular file,
// tooLarge when it is empty or above maxFileSize; a file that cannot be opened holds no model (emptyModel).
Expected<UniqueFd, ModelPreviewImportError> open(const std::filesystem::path& file, std::int64_t maxFileSize);

// The whole file from offset 0, tooLarge as soon as the bytes read pass maxFileSize.
// On huge pages of its own, which are handed back to the system when it goes (a buffer malloc mapped would
// raise the size it maps at, and the payload's arrays after it would come from the heap in small pages).
Expected<HugePageVector<std::uint8_t>, ModelPreviewImportError> read(int fd, std::int64_t maxFileSize);

}  // namespace bw::ModelFile
