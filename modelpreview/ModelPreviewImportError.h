// The error of an import request. Its case name is the only text that crosses the process boundary.
#pragma once

#include <string_view>

namespace bw {

enum class ModelPreviewImportError {
    unsupportedFormat = 0,
    tooLarge = 1,
    emptyModel = 2,
    tooComplex = 3,
    notSandboxed = 4,
    failed = 5,
};

// The reply text: the case name, spelled exactly as the case.
constexpr std::string_view caseName(ModelPreviewImportError error) {
    switch (error) {
    case ModelPreviewImportError::unsupportedFormat: return "unsupportedFormat";
    case ModelPreviewImportError::tooLarge: return "tooLarge";
    case ModelPreviewImportError::emptyModel: return "emptyModel";
    case ModelPreviewImportError::tooComplex: return "tooComplex";
    case ModelPreviewImportError::notSandboxed: return "notSandboxed";
    case ModelPreviewImportError::failed: return "failed";
    }
    return "failed";
}

}  // namespace bw
