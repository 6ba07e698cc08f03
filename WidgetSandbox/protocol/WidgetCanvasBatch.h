// One canvas's drawing commands as the sandbox script records them: command words plus a string
// table. Every reader walks the words with the one grammar of CanvasBatchWalker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

class WidgetCanvasBatch {
public:
    // A half-open range of word indices.
    struct WordRange {
        size_t lower = 0;
        size_t upper = 0;
        size_t size() const { return upper - lower; }
        bool operator==(const WordRange&) const = default;
    };

    struct Command {
        int kind = 0;     // 0 ... 6
        int64_t name = -1;  // index into strings, or -1
        double ident = 0;   // as written
        WordRange arguments;  // from the first tag word to the end of the command
        bool operator==(const Command&) const = default;
    };

    struct Value {
        enum class Tag : uint8_t { number, string, gradient, path, node, list, boolean, null };
        Tag tag = Tag::null;
        double number = 0;  // number, or the id of a gradient, path or node
        int64_t index = 0;  // string: index into strings
        WordRange list;     // list: the words holding its numbers
        bool flag = false;  // boolean
        bool operator==(const Value&) const = default;
    };

    // Appends the text of a finite or non-finite number; each JSON form has its own writer.
    using NumberWriter = void (*)(double, std::string&);

    WidgetCanvasBatch() = default;
    WidgetCanvasBatch(std::vector<double> words, std::vector<std::string> strings)
        : words_(std::move(words)), strings_(std::move(strings)) {}

    const std::vector<double>& words() const { return words_; }
    const std::vector<std::string>& strings() const { return strings_; }

    static constexpr std::array<std::string_view, 7> kinds{"c", "s", "r", "g", "gs", "pn", "pc"};
    static bool hasName(int64_t kind) { return kind == 0 || kind == 1 || kind == 3 || kind == 6; }
    static bool hasIdent(int64_t kind) { return kind > 2; }

    // Calls body(const Command&, std::span<const Value>) per command until it returns false.
    // True when the whole stream was walked; false when it is malformed or the body stopped.
    template <typename Body>
    bool forEach(Body&& body) const;

    // One value of a walk of this batch as JSON.
    JSONValue object(const Value& value) const;
    // One array per command; stops at a malformed command, keeping those before it.
    JSONValue commands() const;
    // The canvas JSON text, or none when the stream is malformed anywhere.
    std::optional<std::string> json(NumberWriter number) const;

    bool operator==(const WidgetCanvasBatch&) const = default;

private:
    std::vector<double> words_;
    std::vector<std::string> strings_;
};

// Staged canvas batches by key, as the engine hands them over with a batch of ops.
using StagedCanvasBatches = std::unordered_map<int64_t, WidgetCanvasBatch>;

// The command grammar, one command at a time, over words and a string count.
class CanvasBatchWalker {
public:
    enum class Step { command, end, malformed };

    CanvasBatchWalker(std::span<const double> words, size_t stringCount)
        : words_(words), stringCount_(stringCount) {}

    // Reads the next command into command/arguments (the vector's storage is reused).
    Step next(WidgetCanvasBatch::Command& command, std::vector<WidgetCanvasBatch::Value>& arguments);
    // Word index of the next command.
    size_t position() const { return at_; }

private:
    std::span<const double> words_;
    size_t stringCount_;
    size_t at_ = 0;
};

template <typename Body>
bool WidgetCanvasBatch::forEach(Body&& body) const {
    CanvasBatchWalker walker(words_, strings_.size());
    Command command;
    std::vector<Value> arguments;
    for (;;) {
        switch (walker.next(command, arguments)) {
        case CanvasBatchWalker::Step::end: return true;
        case CanvasBatchWalker::Step::malformed: return false;
        case CanvasBatchWalker::Step::command:
            if (!body(static_cast<const Command&>(command), std::span<const Value>(arguments))) return false;
            break;
        }
    }
}

}  // namespace bw
