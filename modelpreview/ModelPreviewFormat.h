// Which model files can be previewed, and the extension a file name or MIME type stands for.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace bw::ModelPreviewFormat {

// Imported first through the USD road.
const std::set<std::string>& sceneKitExtensions();
// Imported through the asset road.
const std::set<std::string>& modelIOExtensions();
// The union of both sets: lower-case, without a dot.
std::set<std::string> supportedExtensions();

// A member of supportedExtensions(), or none. A name's own non-empty extension decides alone; the MIME
// type is consulted only when the name has none.
std::optional<std::string> fileExtension(const std::optional<std::string>& fileName,
                                         const std::optional<std::string>& mimeType);
bool canPreview(const std::optional<std::string>& fileName, const std::optional<std::string>& mimeType);

// Path helpers with the platform's rules: trailing slashes are ignored, repeated slashes count as one,
// and a dot that starts or ends the last component does not start an extension (".obj", "scene.").
std::string pathExtension(std::string_view path);
std::string deletingPathExtension(std::string_view path);
// Unicode-aware only as far as these names need: ASCII letters and the Kelvin sign, which lower-cases
// to "k".
std::string lowercased(std::string_view text);

}  // namespace bw::ModelPreviewFormat
