// The canvas and binary-ops payload decoders. Input: one byte choosing the decoder; for binary ops a
// 2-byte length of the words blob follows, then the words and the strings.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/FuzzTarget.h"
#include "remote/SandboxRemoteCoding.h"
#include "fuzz/FuzzRequire.h"

using bw::fuzz::require;

BW_FUZZ_TARGET(RemotePayloadFuzzer) {
    using namespace bw;
    namespace Coding = SandboxRemoteCoding;
    if (size == 0) return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto canvas = Coding::decodeCanvas(rest);
        if (!canvas) return 0;
        auto again = Coding::decodeCanvas(Coding::encode(*canvas));
        require(again.has_value() && again->size() == canvas->size());
        for (auto& [key, batch] : *canvas) {
            auto& other = again->at(key);
            require(other.strings() == batch.strings() && other.words().size() == batch.words().size());
        }
        return 0;
    }
    if (rest.size() < 2) return 0;
    size_t wordsLength = std::min<size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    auto payload = Coding::decodeBinary(rest.subspan(2, wordsLength), rest.subspan(2 + wordsLength));
    if (!payload) return 0;
    auto [words, strings] = Coding::encode(*payload);
    require(Coding::decodeBinary(words, strings) == payload);
    return 0;
}
