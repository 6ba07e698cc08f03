// The error of an import request. Its case name is the only text that crosses the process boundary.
#pragma once

#include <string_view>

#include "platform/RawTable.h"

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
inline constexpr RawTable<ModelPreviewImportError, 6> importErrorNames{{
    {ModelPreviewImportError::unsupportedFormat, "unsupportedFormat"},
    {ModelPreviewImportError::tooLarge, "tooLarge"},
    {ModelPreviewImportError::emptyModel, "emptyModel"},
    {ModelPreviewImportError::tooComplex, "tooComplex"},
    {ModelPreviewImportError::notSandboxed, "notSandboxed"},
    {ModelPreviewImportError::failed, "failed"},
}};
constexpr std::string_view caseName(ModelPreviewImportError error) { return rawText(importErrorNames, error); }

}  // namespace bw
