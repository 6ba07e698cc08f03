// JSON op batches through the native validator. Input: lines, each one batch of op JSON, applied
// in order to one validator (so later batches meet the mirror earlier ones built).
#include <memory>
#include <string_view>

#include "fuzz/FuzzTarget.h"
#include "fuzz/validation/FuzzOracle.h"

BW_FUZZ_TARGET(ValidatorOpsFuzzer) {
    auto oracle = std::make_shared<bw::fuzz::PassingOracle>();
    auto tables = bw::recommendedValidatorTables();
    tables.stop = size > 0 && (data[0] & 1);
    bw::NativeValidator validator(tables, oracle, [](std::string_view, std::string_view) {});
    validator.setLoading(size > 1 && (data[1] & 1));
    validator.setClock([] { return 0.0; });
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        size_t end = input.find('\n');
        auto line = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (auto batch = bw::JSONValue::parse(line)) {
            auto ops = validator.processOpsBatch(*batch);
            bw::WidgetOp::json(ops);
            validator.validateAnimRecords(*batch);
        }
        bw::fuzz::checkInvariants(validator);
    }
    validator.restyleAll();
    return 0;
}
