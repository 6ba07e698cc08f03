// Prepared model files: a model's contents under a safe name and a wanted extension, in a per-key folder
// of the user's private temporary directory, reused while the source is unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/Expected.h"

namespace bw::ModelPreviewFiles {

// Every one of / \ : ? % * | " < > and NUL becomes "_"; nothing else changes.
std::string applyNameRule(std::string_view name);

// The process's temporary directory: "bw-<uid>" inside $TMPDIR (when it is an absolute path) or /tmp,
// created owner-only. It is refused when it is not a real directory owned by this user.
Expected<std::filesystem::path, std::error_code> temporaryDirectory();

// <temporaryDirectory>/model-preview/<key>/<stem>.<fileExtension>. Fails with the error of making the
// folders, or of the copy when the source can neither be hard-linked nor copied. An extension holding
// "/" or NUL is refused (invalid_argument): it could name a file outside the key's folder.
Expected<std::filesystem::path, std::error_code> preparedURL(const std::string& sourcePath,
                                                             const std::optional<std::string>& fileName,
                                                             const std::string& fileExtension,
                                                             const std::string& key);

}  // namespace bw::ModelPreviewFiles
