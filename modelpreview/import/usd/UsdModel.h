// One USD-family file read into the import scene graph: the bytes are sniffed (a usdz package, a usdc
// crate or usda text, whatever the extension says), the one layer is read and composed. Only the root
// layer is read; textures come from the package, or from inside the model's folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "modelpreview/import/ImportScene.h"
#include "platform/Expected.h"

namespace bw::Usd {

// A file longer than this is not read.
inline constexpr std::int64_t maxFileSize = std::int64_t{1} << 30;

struct Model {
    std::shared_ptr<ImportScene::Node> root;
    std::vector<std::string> skipped;  // what the layer names outside itself, not followed
};

// Why a file was not read: bytes that are no USD container at all, or a container the reader refused.
struct ReadFault {
    bool notUsd = false;
    std::string reason;
    bool operator==(const ReadFault&) const = default;
};

// modelFile is where the bytes came from: package textures are byte ranges of it, and loose textures are
// looked for beside it.
Expected<Model, ReadFault> readModel(std::span<const std::uint8_t> bytes, const std::filesystem::path& modelFile);

}  // namespace bw::Usd
