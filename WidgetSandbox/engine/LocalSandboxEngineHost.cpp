// The host dispatcher behind `__host`, and the ops, canvas and binary host functions.
#include <cmath>
#include <limits>

#include "WidgetSandbox/engine/EngineNumbers.h"
#include "WidgetSandbox/engine/intl/IntlService.h"
#include "WidgetSandbox/engine/LocalSandboxEngine.h"
#include "WidgetSandbox/protocol/CanvasWords.h"
#include "WidgetSandbox/protocol/SdkPolicyStorage.h"
#include "platform/Clock.h"
#include "platform/SecureRandom.h"
#include "platform/Text.h"

namespace bw {

namespace {

constexpr size_t maxLogCharacters = 4000;
constexpr size_t maxKindCharacters = 64;
constexpr int64_t maxRandomBytes = 65'536;
constexpr size_t maxStorageCommitUnits = 98'368;
constexpr int64_t maxStorageReports = 20;
// Kept as a double because hostCanvas compares it with the script's raw number before that number
// is converted to an integer. Ids run from 0 to 63.
constexpr double maxCanvasIds = 64;
constexpr size_t maxStagedBatches = 64;
constexpr int64_t maxStagedWords = 2'000'000;
constexpr size_t minBinaryWords = 2;
constexpr size_t maxBinaryWords = 8'388'608;
constexpr size_t maxBinaryStringBytes = 67'108'864;

// The first colon alone splits, so "error:a:b" gives "error" and "a:b". Without a colon the whole
// text is the first part and the second is empty.
std::pair<std::string, std::string> splitAtColon(const std::string& arg) {
    size_t colon = arg.find(':');
    if (colon == std::string::npos) return {arg, std::string()};
    return {arg.substr(0, colon), arg.substr(colon + 1)};
}

// A plain text search instead of a parse. Quotes inside a JSON string are escaped, so widget text
// that spells out the key does not match. The step of 5 is the length of the pattern.
int64_t countOpKeys(std::string_view json) {
    int64_t count = 0;
    for (size_t at = json.find("\"op\":"); at != std::string_view::npos; at = json.find("\"op\":", at + 5)) ++count;
    return count;
}

}  // namespace

// Runs one call from the script by its kind. Queries, the clock, intl and random numbers return a
// value; the other kinds return undefined, and so does an unknown kind, without a diagnostic.
HostReturn LocalSandboxEngine::hostCall(const std::string& kind, const std::string& arg) {
    if (kind == "ops") {
        hostOps(arg);
    } else if (kind == "query") {
        return HostReturn::string(hostQuery(arg));
    } else if (kind == "now") {
        // The clock is rounded down to steps of 0.1 ms: 12.37 ms becomes 123 steps and is returned
        // as about 12.3.
        return HostReturn::number(std::floor(mediaTime() * 1000 / 0.1) * 0.1);
    } else if (kind == "timer") {
        hostTimer(arg);
    } else if (kind == "clearTimer") {
        hostClearTimer(arg);
    } else if (kind == "raf") {
        if (visible_) {
            withDelegate([&](SandboxEngineDelegate& d) { d.engineRequestsFrame(*this); });
        } else {
            // A hidden widget gets no frame. The wish is remembered, and setVisibleOnThread passes
            // it to the delegate when the widget is shown.
            frameWanted_ = true;
        }
    } else if (kind == "log") {
        auto [level, message] = splitAtColon(arg);
        // The bundle reports the errors it catches as uncaught; one raised out of memory (null when not
        // even the error object fitted) is the memory death, as when it reaches the engine.
        if (level == "error" && message.starts_with("Uncaught ") && js_->takeOutOfMemory()) {
            dieOfMemory();
            // Returning here keeps the same message from also going out as an ordinary log line.
            return HostReturn::undefined();
        }
        // The level is the widget's text too: capped like a diagnostic kind.
        auto cappedLevel = graphemePrefix(level, maxKindCharacters);
        auto cappedMessage = graphemePrefix(message, maxLogCharacters);
        withDelegate([&](SandboxEngineDelegate& d) { d.engineLog(*this, cappedLevel, cappedMessage); });
    } else if (kind == "diag") {
        auto [code, detail] = splitAtColon(arg);
        diag(graphemePrefix(code, maxKindCharacters), graphemePrefix(detail, maxLogCharacters));
    } else if (kind == "listen") {
        withDelegate([&](SandboxEngineDelegate& d) { d.engineListen(*this, arg); });
    } else if (kind == "pd") {
        withDelegate([&](SandboxEngineDelegate& d) { d.enginePreventDefault(*this, arg); });
    } else if (kind == "anim") {
        withDelegate([&](SandboxEngineDelegate& d) { d.engineAnim(*this, arg); });
    } else if (kind == "bridge") {
        handleBridgeCall(arg);
    } else if (kind == "storage") {
        hostStorage(arg);
    } else if (kind == "intl") {
        return HostReturn::string(IntlBridge::intlCall(arg));
    } else if (kind == "random") {
        return hostRandom(arg);
    } else if (kind == "stat") {
        hostStat(arg);
    }
    return HostReturn::undefined();
}

void LocalSandboxEngine::diag(const std::string& code, const std::string& detail) {
    withDelegate([&](SandboxEngineDelegate& d) { d.engineDiag(*this, code, detail); });
}

// Asks the delegate and blocks until it answers. The JSON part is returned at once; the binary
// part waits in lastBinary_ until the script fetches it through hostBinary.
std::string LocalSandboxEngine::hostQuery(const std::string& query) {
    if (!delegate()) return "{\"error\":\"no host\"}";
    if (queryLimitHit_) return "{\"error\":\"query budget exceeded\"}";
    double before = mediaTime();
    // The host bounds its own answer; the wait is not the script's.
    watchDeadline(std::numeric_limits<double>::infinity());
    // This error stands as the answer if the delegate has gone by now and the lambda below is not
    // run.
    LayoutQueryAnswer answer{"{\"error\":\"no host\"}", std::nullopt};
    withAnyDelegate([&](SandboxEngineDelegate& d) { answer = d.engineQuery(*this, query); });
    double waited = mediaTime() - before;
    // The script gets back the time it spent waiting: with a deadline at 10.00 s and a wait of
    // 0.03 s the new deadline is 10.03 s. The watch, lifted to infinity above, is then set again
    // from that value.
    js_->setDeadline(js_->deadline() + waited);
    watchDeadline(js_->deadline());
    stats_.queries += 1;
    stats_.queryMs += waited * 1000;
    // The same wait goes into the statistics and into the task's own counters; the query limit is
    // judged on the latter.
    taskQueryMs_ += waited * 1000;
    taskQueries_ += 1;
    queryLimitHit_ = CpuBudget::queryLimitHit(taskQueries_, taskQueryMs_);
    // Minus infinity is a CPU deadline that has already passed, so hitting the query limit also
    // uses up the task's CPU time. Further queries get the budget error at the top while the flag
    // is set.
    if (queryLimitHit_) js_->setCpuDeadline(-std::numeric_limits<double>::infinity());
    // An answer without a binary part clears what an earlier query left here.
    lastBinary_ = std::move(answer.binary);
    return std::move(answer.json);
}

// Passes a checked storage commit to the delegate. A preview drops commits silently, and a refused
// commit leads to a diagnostic, not to an error in the script.
void LocalSandboxEngine::hostStorage(const std::string& commit) {
    if (config_.context.preview) return;
    auto report = [&](const std::string& detail) {
        // Rejections beyond the limit are still refused but no longer reported, so a widget that
        // commits in a loop cannot flood the delegate.
        if (rejectedStorageReported_ >= maxStorageReports) return;
        rejectedStorageReported_ += 1;
        diag("storage-rejected", detail);
    };
    size_t units = utf16Length(commit);
    // The length is tested before parsing, so an oversized commit costs no parse. It counts UTF-16
    // units, the measure of a JavaScript string's length.
    if (units > maxStorageCommitUnits) {
        report("commit of " + std::to_string(units) + " characters");
        return;
    }
    auto parsed = JSONValue::parse(commit);
    // Text that does not parse is checked as a default JSONValue, so broken JSON and JSON of the
    // wrong shape share one path to the report below. A commit that is empty after the check takes
    // that path too.
    auto checked = SdkPolicy::checkStorageCommit(parsed ? *parsed : JSONValue());
    if (checked && !checked->isEmpty()) {
        withDelegate([&](SandboxEngineDelegate& d) { d.engineStorageCommit(*this, *checked); });
        return;
    }
    report("a storage commit that is not { local?, session? } objects of strings within " +
           std::to_string(SdkPolicy::storageQuotaBytes) + " bytes each; the client keeps the previous content");
}

HostReturn LocalSandboxEngine::hostRandom(const std::string& countText) {
    // Text that is not a number counts as 0, and the result is held within range: "-5" asks for 0
    // bytes and "70000" for 65536. The bytes go back as JSON text such as "[12,255]".
    int64_t count = std::clamp<int64_t>(signedDecimal(countText, true).value_or(0), 0, maxRandomBytes);
    auto bytes = secureRandomBytes(static_cast<size_t>(count));
    // Fails closed: no bytes at all rather than bytes that were never filled.
    if (!bytes) return HostReturn::string("[]");
    std::string text = "[";
    for (size_t i = 0; i < bytes->size(); ++i) {
        if (i) text += ',';
        text += std::to_string((*bytes)[i]);
    }
    return HostReturn::string(text + "]");
}

void LocalSandboxEngine::hostStat(const std::string& arg) {
    auto parsed = JSONValue::parse(arg);
    if (!parsed || !parsed->asObject()) return;
    // A missing key, a value that is not a number or one that does not fit an integer reads as 0.
    // The results replace the stored statistics instead of adding to them.
    auto count = [&](std::string_view key) -> int64_t {
        const JSONValue* value = parsed->asObject()->value(key);
        if (!value || !value->asNumber()) return 0;
        return truncatedInteger(*value->asNumber()).value_or(0);
    };
    stats_.queryCacheHits = count("cacheHits");
    stats_.missedMutations = count("missed");
}

// Empties the staged batches and their word count together, so the next batches start with the
// full allowance. Both ops paths call this, which ties the canvas content to the ops batch that
// follows it.
StagedCanvasBatches LocalSandboxEngine::takeStagedCanvas() {
    stagedWords_ = 0;
    return std::exchange(stagedCanvas_, {});
}

int64_t LocalSandboxEngine::stagedCommandCount(const StagedCanvasBatches& canvas) {
    int64_t total = 0;
    for (const auto& [id, batch] : canvas) {
        auto [count, wellFormed] = CanvasWords::commandCount(batch);
        // A malformed batch adds nothing to the cost but stays in the map that goes to the
        // delegate.
        if (wellFormed) total += count;
    }
    return total;
}

// Charges the task for a JSON ops batch and hands it over with the staged canvas. Three ops, ten
// commands in the JSON and five staged ones are charged as 3 ops and 15 commands.
void LocalSandboxEngine::hostOps(const std::string& json) {
    int64_t ops = countOpKeys(json);
    stats_.ops += ops;
    StagedCanvasBatches canvas = takeStagedCanvas();
    int64_t commands = canvasCommandsInOpsJSON(json) + stagedCommandCount(canvas);
    taskOpsCostMs_ += CpuBudget::opsCostMs(static_cast<double>(ops), static_cast<double>(commands));
    withDelegate([&](SandboxEngineDelegate& d) { d.engineOpsWithCanvas(*this, json, canvas); });
}

void LocalSandboxEngine::hostOpsBinary(std::span<const int32_t> words, std::span<const uint8_t> strings) {
    // The lower bound also guards the read of words[1] below. A refused batch returns before the
    // staged canvas is taken, so that canvas stays for the next ops batch.
    if (words.size() < minBinaryWords || words.size() > maxBinaryWords || strings.size() > maxBinaryStringBytes) {
        diag("protocol-violation", "binary ops batch too large");
        return;
    }
    StagedCanvasBatches canvas = takeStagedCanvas();
    // The second word carries the op count. For the cost, a negative count is treated as 0.
    int64_t ops = words[1];
    stats_.ops += ops;
    taskOpsCostMs_ += CpuBudget::opsCostMs(static_cast<double>(std::max<int64_t>(ops, 0)),
                                           static_cast<double>(stagedCommandCount(canvas)));
    binaryBatches_ += 1;
    if (dead_) return;
    // The payload owns copies, so it does not depend on the caller's memory behind the two spans.
    BinaryOpsPayload payload{std::vector<int32_t>(words.begin(), words.end()),
                             std::vector<uint8_t>(strings.begin(), strings.end())};
    withDelegate([&](SandboxEngineDelegate& d) { d.engineBinaryOps(*this, payload, canvas); });
}

void LocalSandboxEngine::hostCanvas(double id, std::span<const double> words, const std::string& text) {
    // Accepts whole numbers from 0 to 63 and drops 3.5, -1, 64 and NaN without a report. This has
    // to come before the cast below, since converting NaN or a huge double to an integer is
    // undefined.
    if (!std::isfinite(id) || id < 0 || id >= maxCanvasIds || id != std::round(id)) return;
    if (stagedCanvas_.size() >= maxStagedBatches) return;
    // The sum covers the words accepted since the last take, including those of batches that a
    // later one with the same id has replaced.
    if (stagedWords_ + static_cast<int64_t>(words.size()) > maxStagedWords) return;
    auto batch = CanvasWords::decodeBatch(words, text);
    // A batch that does not decode changes nothing: the counters and an earlier batch under this
    // id stay as they were.
    if (!batch) return;
    stagedWords_ += static_cast<int64_t>(words.size());
    stagedCanvas_.insert_or_assign(static_cast<int64_t>(id), std::move(*batch));
    canvasWordPayloads_ += 1;
}

HostReturn LocalSandboxEngine::hostBinary() {
    if (!lastBinary_) return HostReturn::null();
    auto bytes = std::move(*lastBinary_);
    // Moving the bytes out leaves the optional engaged, so it must be reset. A second call then
    // returns null until another query brings a binary part.
    lastBinary_.reset();
    return HostReturn::arrayBuffer(std::move(bytes));
}

// Counts the direct elements of each "cmds" array without parsing the JSON. Depth 0 is outside
// such an array, 1 directly inside it and 2 or more inside one of its elements:
// "cmds":[["a",1],["b"]] gives 2.
int64_t LocalSandboxEngine::canvasCommandsInOpsJSON(std::string_view text) {
    constexpr std::string_view key = "\"cmds\":[";
    int64_t count = 0;
    int depth = 0;
    bool inString = false;
    bool expectElement = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so an escaped quote does not end the string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (depth == 0) {
            if (c != '"') continue;
            if (text.substr(i, key.size()) == key) {
                // Leaves i on the opening bracket, and the loop's own step then moves to the first
                // element. The bracket is already counted by setting depth to 1.
                i += key.size() - 1;
                depth = 1;
                expectElement = true;
            } else {
                inString = true;
            }
            continue;
        }
        if (depth == 1 && expectElement) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') continue;
            if (c == ']') {
                // Reached for an empty array or after a trailing comma. Back at depth 0 the scan
                // looks for the next "cmds" key, so several arrays add up.
                depth = 0;
                continue;
            }
            // An element is counted at its first character. The flag stays off until a comma at
            // depth 1, so commas inside a nested array do not count.
            ++count;
            expectElement = false;
            if (c == '"') {
                inString = true;
            } else if (c == '[' || c == '{') {
                ++depth;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == ',' && depth == 1) {
            expectElement = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return count;
}

}  // namespace bw
