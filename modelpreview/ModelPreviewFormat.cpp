/*
 * Maps a file name or MIME type to a supported extension. The name's extension is cut from its
 * last component, lower-cased and looked up in the extension sets; the MIME table is asked only
 * when there is no name or its extension is empty. pathExtension and deletingPathExtension share
 * one search for the dot, so they agree on where a path splits. The tables are function-local
 * statics, built on first use and only read afterwards.
 */
#include "modelpreview/ModelPreviewFormat.h"

#include <map>

namespace bw::ModelPreviewFormat {

namespace {

// Keys must be lower-case, since fileExtension lower-cases the type before the lookup. The whole
// text has to match, so a type followed by parameters is not found.
const std::map<std::string, std::string>& mimeTable() {
    static const std::map<std::string, std::string> table{
        {"model/vnd.usdz+zip", "usdz"},
        {"model/vnd.pixar.usd", "usd"},
        {"model/usd", "usd"},
        {"model/obj", "obj"},
        {"model/stl", "stl"},
        {"model/x.stl-binary", "stl"},
        {"model/x.stl-ascii", "stl"},
        {"application/sla", "stl"},
        {"application/vnd.ms-pki.stl", "stl"},
        {"model/ply", "ply"},
        {"application/ply", "ply"},
    };
    return table;
}

// Collapses repeated slashes and drops trailing ones; "/" stays "/".
std::string fixingSlashes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Index of the first character of the extension in a slash-fixed path, or npos.
std::size_t startOfPathExtension(const std::string& path) {
    if (path.size() <= 1) return std::string::npos;
    std::size_t componentStart = path.rfind('/');
    componentStart = componentStart == std::string::npos ? 0 : componentStart + 1;
    std::size_t dot = path.rfind('.');
    // A dot in a folder name does not count: in "a.b/c" the last dot is at 1, but the last
    // component starts at 4.
    if (dot == std::string::npos || dot < componentStart) return std::string::npos;
    if (dot == componentStart || dot + 1 == path.size()) return std::string::npos;
    return dot + 1;
}

}  // namespace

const std::set<std::string>& sceneKitExtensions() {
    static const std::set<std::string> set{"usdz", "usd", "usda", "usdc"};
    return set;
}

const std::set<std::string>& modelIOExtensions() {
    static const std::set<std::string> set{"obj", "stl", "ply"};
    return set;
}

std::set<std::string> supportedExtensions() {
    // This is a copy, because the accessor returns a reference to the shared constant set.
    std::set<std::string> all = sceneKitExtensions();
    all.insert(modelIOExtensions().begin(), modelIOExtensions().end());
    return all;
}

std::string lowercased(std::string_view text) {
    static constexpr std::string_view kelvin = "\xE2\x84\xAA";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The sign takes three bytes in UTF-8: two are skipped here and the third by the loop's
        // own step. Other non-ASCII bytes are copied unchanged.
        if (text.substr(i, kelvin.size()) == kelvin) {
            out.push_back('k');
            i += kelvin.size() - 1;
            continue;
        }
        char c = text[i];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::string pathExtension(std::string_view path) {
    std::string fixed = fixingSlashes(path);
    std::size_t start = startOfPathExtension(fixed);
    return start == std::string::npos ? std::string() : fixed.substr(start);
}

std::string deletingPathExtension(std::string_view path) {
    std::string fixed = fixingSlashes(path);
    std::size_t start = startOfPathExtension(fixed);
    // start lies one past the dot, so the dot goes too: "scene.obj" has start 6 and keeps 5
    // characters.
    return start == std::string::npos ? fixed : fixed.substr(0, start - 1);
}

std::optional<std::string> fileExtension(const std::optional<std::string>& fileName,
                                         const std::optional<std::string>& mimeType) {
    if (fileName) {
        std::string ext = lowercased(pathExtension(*fileName));
        if (supportedExtensions().contains(ext)) return ext;
        // An unknown extension ends the search, so "notes.txt" sent as "model/obj" yields none.
        if (!ext.empty()) return std::nullopt;
    }
    if (!mimeType) return std::nullopt;
    const auto& table = mimeTable();
    auto it = table.find(lowercased(*mimeType));
    if (it == table.end()) return std::nullopt;
    return it->second;
}

bool canPreview(const std::optional<std::string>& fileName, const std::optional<std::string>& mimeType) {
    return fileExtension(fileName, mimeType).has_value();
}

}  // namespace bw::ModelPreviewFormat
