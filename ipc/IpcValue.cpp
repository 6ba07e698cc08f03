/*
 * Compares values and reads a message's arguments by position, giving a neutral result where the
 * kind differs and throwing std::out_of_range where the index is past the end.
 */
#include "ipc/IpcValue.h"

#include <cstring>

namespace bw::ipc {

bool IpcValue::operator==(const IpcValue& other) const {
    if (v_.index() != other.v_.index()) return false;
    // Compared as bits: 0.0 and -0.0 differ, while a NaN equals another with the same bits.
    if (auto d = asReal()) {
        uint64_t a, b;
        std::memcpy(&a, d, 8);
        std::memcpy(&b, other.asReal(), 8);
        return a == b;
    }
    return v_ == other.v_;
}

bool IpcArguments::boolean(size_t i) const {
    auto v = (*this)[i].asBool();
    return v && *v;
}

int64_t IpcArguments::int64(size_t i) const {
    auto v = (*this)[i].asInt64();
    return v ? *v : 0;
}

double IpcArguments::real(size_t i) const {
    auto v = (*this)[i].asReal();
    return v ? *v : 0;
}

const std::string& IpcArguments::text(size_t i) const {
    // Static, because the caller receives a reference.
    static const std::string empty;
    auto v = (*this)[i].asText();
    return v ? *v : empty;
}

std::optional<std::string> IpcArguments::optionalText(size_t i) const {
    auto v = (*this)[i].asText();
    if (!v) return std::nullopt;
    return *v;
}

const Blob& IpcArguments::data(size_t i) const {
    static const Blob empty;
    auto v = (*this)[i].asData();
    return v ? *v : empty;
}

std::optional<Blob> IpcArguments::optionalData(size_t i) const {
    auto v = (*this)[i].asData();
    if (!v) return std::nullopt;
    return *v;
}

// The copy shares its descriptor with the value, so closing either closes both; another kind gives
// an invalid handle.
FileHandle IpcArguments::file(size_t i) const {
    auto v = (*this)[i].asFile();
    return v ? *v : FileHandle();
}

}  // namespace bw::ipc
