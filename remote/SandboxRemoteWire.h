// How the arguments of the remote engine's messages travel on the Strandel link: each parameter
// type names its argument types and codes itself into and out of IPC values. Records go as blobs
// in the remote coding; a record that does not decode makes its message malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "WidgetSandbox/engine/SandboxEngineMessages.h"
#include "ipc/Interface.h"
#include "ipc/IpcValue.h"
#include "remote/SandboxRemoteCoding.h"
#include "remote/StrandelXPCInterface.h"

namespace bw::SandboxRemoteWire {

using Values = std::vector<ipc::IpcValue>;
using Kinds = std::vector<ipc::ArgumentType>;

template <typename T>
struct Wire;

template <typename T>
struct Plain {
    static void put(Values& out, const T& value) { out.emplace_back(value); }
};

template <>
struct Wire<std::string> : Plain<std::string> {
    static Kinds kinds() { return {ipc::Arg::text}; }
    static std::optional<std::string> take(const ipc::IpcArguments& args, size_t& i) { return args.text(i++); }
};
template <>
struct Wire<bool> : Plain<bool> {
    static Kinds kinds() { return {ipc::Arg::boolean}; }
    static std::optional<bool> take(const ipc::IpcArguments& args, size_t& i) { return args.boolean(i++); }
};
template <>
struct Wire<int64_t> : Plain<int64_t> {
    static Kinds kinds() { return {ipc::Arg::int64}; }
    static std::optional<int64_t> take(const ipc::IpcArguments& args, size_t& i) { return args.int64(i++); }
};
template <>
struct Wire<double> : Plain<double> {
    static Kinds kinds() { return {ipc::Arg::real}; }
    static std::optional<double> take(const ipc::IpcArguments& args, size_t& i) { return args.real(i++); }
};
template <>
struct Wire<std::vector<uint8_t>> {
    static Kinds kinds() { return {ipc::Arg::data}; }
    static void put(Values& out, const std::vector<uint8_t>& bytes) { out.emplace_back(ipc::Blob(bytes)); }
    static std::optional<std::vector<uint8_t>> take(const ipc::IpcArguments& args, size_t& i) {
        return args.data(i++).copy();
    }
};

template <>
struct Wire<std::optional<std::string>> : Plain<std::optional<std::string>> {
    static Kinds kinds() { return {ipc::Arg::optionalText}; }
    static std::optional<std::optional<std::string>> take(const ipc::IpcArguments& args, size_t& i) {
        return args.optionalText(i++);
    }
};

// The text and the optional binary part.
template <>
struct Wire<LayoutQueryAnswer> {
    static Kinds kinds() { return {ipc::Arg::text, ipc::Arg::optionalData}; }
    static void put(Values& out, LayoutQueryAnswer answer) {
        out.emplace_back(std::move(answer.json));
        std::optional<ipc::Blob> binary;
        if (answer.binary) binary = ipc::Blob(std::move(*answer.binary));
        out.emplace_back(std::move(binary));
    }
    static std::optional<LayoutQueryAnswer> take(const ipc::IpcArguments& args, size_t& i) {
        LayoutQueryAnswer answer{args.text(i), std::nullopt};
        if (auto binary = args.optionalData(i + 1)) answer.binary = binary->copy();
        i += 2;
        return answer;
    }
};

// A record coded as one blob by `encode` and read back by `decode`.
template <typename T, auto decode>
struct Record {
    static Kinds kinds() { return {ipc::Arg::data}; }
    static void put(Values& out, const T& value) { out.emplace_back(ipc::Blob(SandboxRemoteCoding::encode(value))); }
    static std::optional<T> take(const ipc::IpcArguments& args, size_t& i) { return decode(args.data(i++).bytes()); }
};
template <>
struct Wire<SandboxConfig> : Record<SandboxConfig, SandboxRemoteCoding::decodeConfig> {};
template <>
struct Wire<WidgetContentSafeArea> : Record<WidgetContentSafeArea, SandboxRemoteCoding::decodeSafeArea> {};
template <>
struct Wire<WidgetData> : Record<WidgetData, SandboxRemoteCoding::decodeData> {};
template <>
struct Wire<SandboxRemoteOutcome> : Record<SandboxRemoteOutcome, SandboxRemoteCoding::decodeOutcome> {};

template <>
struct Wire<StringMap> {
    static Kinds kinds() { return {ipc::Arg::data}; }
    static void put(Values& out, const StringMap& map) {
        out.emplace_back(ipc::Blob(StrandelXPCInterface::encodeStrings(map)));
    }
    static std::optional<StringMap> take(const ipc::IpcArguments& args, size_t& i) {
        return StrandelXPCInterface::decodeStrings(args.data(i++).bytes());
    }
};

// No batches travel as no blob at all.
template <>
struct Wire<StagedCanvasBatches> {
    static Kinds kinds() { return {ipc::Arg::optionalData}; }
    static void put(Values& out, const StagedCanvasBatches& canvas) {
        if (canvas.empty()) {
            out.emplace_back();
        } else {
            out.emplace_back(ipc::Blob(SandboxRemoteCoding::encode(canvas)));
        }
    }
    static std::optional<StagedCanvasBatches> take(const ipc::IpcArguments& args, size_t& i) {
        auto data = args.optionalData(i++);
        if (!data || data->empty()) return StagedCanvasBatches{};
        return SandboxRemoteCoding::decodeCanvas(data->bytes());
    }
};

// The words and the strings as two blobs.
template <>
struct Wire<BinaryOpsPayload> {
    static Kinds kinds() { return {ipc::Arg::data, ipc::Arg::data}; }
    static void put(Values& out, const BinaryOpsPayload& payload) {
        auto [words, strings] = SandboxRemoteCoding::encode(payload);
        out.emplace_back(ipc::Blob(std::move(words)));
        out.emplace_back(ipc::Blob(std::move(strings)));
    }
    static std::optional<BinaryOpsPayload> take(const ipc::IpcArguments& args, size_t& i) {
        i += 2;
        return SandboxRemoteCoding::decodeBinary(args.data(i - 2).bytes(), args.data(i - 1).bytes());
    }
};

// The statistics as a blob of doubles.
template <>
struct Wire<SandboxStats> {
    static Kinds kinds() { return {ipc::Arg::data}; }
    static void put(Values& out, const SandboxStats& stats) {
        out.emplace_back(ipc::Blob(StrandelXPCInterface::encodeDoubles(SandboxRemoteCoding::encode(stats))));
    }
    static std::optional<SandboxStats> take(const ipc::IpcArguments& args, size_t& i) {
        auto values = StrandelXPCInterface::decodeDoubles(args.data(i++).bytes(), StrandelXPCInterface::maxStatsDoubles);
        return values ? SandboxRemoteCoding::decodeStats(*values) : std::nullopt;
    }
};

// One argument read at `at`, which moves past it; none when it does not decode.
template <typename T>
std::optional<T> take(const ipc::IpcArguments& args, size_t& at) {
    return Wire<T>::take(args, at);
}

// The values of one message's arguments.
template <typename... A>
Values values(const A&... arguments) {
    Values out;
    (Wire<std::decay_t<A>>::put(out, arguments), ...);
    return out;
}

// The values of a reply.
template <typename Reply>
Values reply(Reply value) {
    Values out;
    Wire<Reply>::put(out, std::move(value));
    return out;
}

// A reply read back; the fallback when it does not decode.
template <typename Reply>
Reply takeReply(const ipc::IpcArguments& args, Reply fallback) {
    size_t i = 0;
    auto value = Wire<Reply>::take(args, i);
    return value ? std::move(*value) : std::move(fallback);
}

template <typename Signature>
struct Parameters;
template <typename... A>
struct Parameters<void(A...)> {
    static Kinds kinds() {
        Kinds all;
        (
            [&] {
                auto some = Wire<std::decay_t<A>>::kinds();
                all.insert(all.end(), some.begin(), some.end());
            }(),
            ...);
        return all;
    }
};

// The argument types of a function type's parameters, in order.
template <typename Signature>
Kinds kinds() {
    return Parameters<Signature>::kinds();
}

}  // namespace bw::SandboxRemoteWire
