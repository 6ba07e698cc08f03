// The checks the native validator asks of the validator script, through the trusted validator
// that owns both. A script failure reads as a refusal or as the empty text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bw {

class NativeValidatorOracle {
public:
    virtual ~NativeValidatorOracle() = default;

    // The sanitised sheet or style attribute text, used as it is.
    virtual std::string cssSheet(std::string_view sheet) = 0;
    virtual std::string cssAttr(std::string_view value) = 0;
    // The normalised value when the script accepts it (it answered "+" and the value), else none.
    virtual std::optional<std::string> cssProp(std::string_view name, std::string_view value) = 0;
    virtual std::optional<std::string> cssValue(std::string_view value, std::string_view context) = 0;
    // The filtered JSON array of canvas commands; empty means "[]".
    virtual std::string canvasCmds(std::string_view commandsJSON) = 0;

    // The script's own stop text, once it reported a "limit".
    virtual std::optional<std::string> scriptStop() const = 0;
    // How many diagnostics the script has reported so far.
    virtual int64_t oracleDiagnostics() const = 0;
};

}  // namespace bw
