// The values that cross a connection: null, Boolean, 64-bit integer, double (bit-exact), UTF-8
// text, data and open files. Null is how an absent text or data travels, distinct from an empty one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipc/Blob.h"
#include "platform/UniqueFd.h"

namespace bw::ipc {

enum class ValueKind : uint8_t { null, boolean, int64, real, text, data, file };

// An open file shared by the values that carry it; `close` ends it for all of them.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(UniqueFd fd) : fd_(std::make_shared<UniqueFd>(std::move(fd))) {}

    int fd() const { return fd_ ? fd_->get() : -1; }
    bool valid() const { return fd() >= 0; }
    void close() const {
        if (fd_) fd_->reset();
    }
    bool operator==(const FileHandle& other) const { return fd_ == other.fd_; }

private:
    std::shared_ptr<UniqueFd> fd_;
};

class IpcValue {
public:
    IpcValue() = default;  // null
    IpcValue(std::nullptr_t) {}
    IpcValue(bool b) : v_(b) {}
    IpcValue(int64_t i) : v_(i) {}
    IpcValue(int i) : v_(int64_t(i)) {}
    IpcValue(double d) : v_(d) {}
    IpcValue(std::string text) : v_(std::move(text)) {}
    IpcValue(const char* text) : v_(std::string(text)) {}
    IpcValue(Blob data) : v_(std::move(data)) {}
    IpcValue(FileHandle file) : v_(std::move(file)) {}
    // Absent optionals become null.
    IpcValue(std::optional<std::string> text) {
        if (text) v_ = std::move(*text);
    }
    IpcValue(std::optional<Blob> data) {
        if (data) v_ = std::move(*data);
    }

    ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
    bool isNull() const { return kind() == ValueKind::null; }

    const bool* asBool() const { return std::get_if<bool>(&v_); }
    const int64_t* asInt64() const { return std::get_if<int64_t>(&v_); }
    const double* asReal() const { return std::get_if<double>(&v_); }
    const std::string* asText() const { return std::get_if<std::string>(&v_); }
    const Blob* asData() const { return std::get_if<Blob>(&v_); }
    const FileHandle* asFile() const { return std::get_if<FileHandle>(&v_); }

    // Same kind and payload; doubles compare by their bits.
    bool operator==(const IpcValue& other) const;

private:
    std::variant<std::monostate, bool, int64_t, double, std::string, Blob, FileHandle> v_;
};

// A message's or reply's values after they passed the interface's check, so each accessor may
// assume the kind its signature promised.
class IpcArguments {
public:
    IpcArguments() = default;
    explicit IpcArguments(std::vector<IpcValue> values) : values_(std::move(values)) {}

    size_t size() const { return values_.size(); }
    const IpcValue& operator[](size_t i) const { return values_.at(i); }
    const std::vector<IpcValue>& values() const { return values_; }

    bool boolean(size_t i) const;
    int64_t int64(size_t i) const;
    double real(size_t i) const;
    const std::string& text(size_t i) const;
    std::optional<std::string> optionalText(size_t i) const;
    const Blob& data(size_t i) const;
    std::optional<Blob> optionalData(size_t i) const;
    FileHandle file(size_t i) const;

private:
    std::vector<IpcValue> values_;
};

}  // namespace bw::ipc
