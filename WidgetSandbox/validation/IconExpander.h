// Icon references of one widget: "icon:" tokens in attribute values, CSS url() references and op
// JSON are swapped for short substitutes (tiny valid data: images carrying an index) before
// validation, and the validated output gets the host's resolved images back. Limits per batch and
// per widget keep large or many images from passing through the validator.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WidgetSandbox/protocol/WidgetOp.h"
#include "WidgetSandbox/validation/NativeValidatorTables.h"
#include "WidgetSandbox/validation/core/IconExpansion.h"

namespace bw {

class IconExpander final : public IconExpansion {
public:
    using Resolver = std::function<std::optional<std::string>(std::string_view token)>;
    using ImageTypes = std::function<TextSet()>;
    using Diagnostic = std::function<void(std::string_view kind, std::string_view detail)>;

    static constexpr int64_t maxBatchIcons = 1024;
    static constexpr int64_t maxBatchBytes = 2097152;
    static constexpr size_t maxWidgetTokens = 256;
    static constexpr int64_t maxWidgetBytes = 2097152;
    static constexpr size_t minImageBytes = 12;
    static constexpr size_t maxImageBytes = 65536;
    static constexpr int64_t maxRestoreBytes = 2097152;

    struct RestoreBudget {
        int64_t remaining = maxRestoreBytes;
        bool overflowed = false;
        bool operator==(const RestoreBudget&) const = default;
    };

    // A 2 by 2 PNG as a data: URL, a fragment and 16 random hexadecimal digits; none when the
    // system's random source fails.
    static std::optional<std::string> makeStandInPrefix();

    IconExpander(Resolver resolver, ImageTypes imageTypes, Diagnostic diag, std::string standInPrefix);

    // Before each op batch.
    void startBatch();

    std::optional<std::string> expandAttribute(std::string_view value, std::optional<std::string_view> name) override;
    std::string expandText(std::string text) override;

    // The substitute for one token, or none.
    std::optional<std::string> resolve(std::string_view token);
    static std::optional<std::string> acceptableDataImage(std::string_view answer);
    const TextSet& allowedTypes();

    std::optional<std::string> restore(std::string_view text, RestoreBudget& budget) const;
    std::vector<WidgetOp> restore(std::vector<WidgetOp> ops) const;
    void reportRestoreOverflow(const RestoreBudget& budget) const;

    const std::string& standInPrefix() const { return prefix_; }
    size_t imageCount() const { return urls_.size(); }

private:
    void batchLimit(const std::string& detail);
    void widgetLimit(const std::string& detail);
    std::string substitute(size_t index) const;
    JSONValue restoreValue(const JSONValue& value, RestoreBudget& budget, bool& changed) const;

    Resolver resolver_;
    ImageTypes imageTypes_;
    Diagnostic diag_;
    std::string prefix_;
    std::optional<TextSet> allowedTypes_;
    std::map<std::string, int64_t, std::less<>> cache_;
    std::vector<std::string> urls_;
    int64_t resolvedBytes_ = 0;
    bool widgetLimitReported_ = false;
    int64_t icons_ = 0;
    int64_t bytes_ = 0;
    bool limitReported_ = false;
};

}  // namespace bw
