// Little-endian cursors over bytes for every binary format we read or write. The reader never
// reads past its span: a read that does not fit answers nothing and leaves the cursor where it was,
// so a decoder checks one optional per field instead of doing offset arithmetic of its own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace bw {

static_assert(std::endian::native == std::endian::little, "the byte cursors assume a little-endian host");

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t offset() const { return offset_; }
    std::size_t size() const { return bytes_.size(); }
    std::size_t remaining() const { return bytes_.size() - offset_; }
    bool atEnd() const { return offset_ == bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

    // Moves to an absolute offset; false (and no move) past the end.
    bool seek(std::uint64_t offset) {
        if (offset > bytes_.size()) return false;
        offset_ = static_cast<std::size_t>(offset);
        return true;
    }
    bool skip(std::uint64_t count) {
        if (count > remaining()) return false;
        offset_ += static_cast<std::size_t>(count);
        return true;
    }

    // An integer or floating-point value of T's width, little-endian.
    template <typename T>
        requires std::is_arithmetic_v<T>
    std::optional<T> read() {
        if (remaining() < sizeof(T)) return std::nullopt;
        T value;
        std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
        offset_ += sizeof(T);
        return value;
    }
    std::optional<std::uint8_t> u8() { return read<std::uint8_t>(); }
    std::optional<std::uint16_t> u16() { return read<std::uint16_t>(); }
    std::optional<std::uint32_t> u32() { return read<std::uint32_t>(); }
    std::optional<std::uint64_t> u64() { return read<std::uint64_t>(); }
    std::optional<std::int32_t> i32() { return read<std::int32_t>(); }
    std::optional<std::int64_t> i64() { return read<std::int64_t>(); }
    std::optional<float> f32() { return read<float>(); }
    std::optional<double> f64() { return read<double>(); }

    // The next count bytes as a view into the span.
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t count) {
        if (count > remaining()) return std::nullopt;
        auto view = bytes_.subspan(offset_, static_cast<std::size_t>(count));
        offset_ += static_cast<std::size_t>(count);
        return view;
    }
    std::optional<std::string_view> takeText(std::uint64_t count) {
        auto view = take(count);
        if (!view) return std::nullopt;
        return std::string_view(reinterpret_cast<const char*>(view->data()), view->size());
    }

    // count values of T; the size is checked against what remains before anything is allocated.
    template <typename T>
        requires std::is_arithmetic_v<T>
    std::optional<std::vector<T>> readArray(std::uint64_t count) {
        if (count > remaining() / sizeof(T)) return std::nullopt;
        std::vector<T> values(static_cast<std::size_t>(count));
        if (count) std::memcpy(values.data(), bytes_.data() + offset_, values.size() * sizeof(T));
        offset_ += values.size() * sizeof(T);
        return values;
    }

    // A reader over the next count bytes; this one moves past them.
    std::optional<ByteReader> sub(std::uint64_t count) {
        auto view = take(count);
        if (!view) return std::nullopt;
        return ByteReader(*view);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

class ByteWriter {
public:
    template <typename T>
        requires std::is_arithmetic_v<T>
    void write(T value) {
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
    }
    void u8(std::uint8_t v) { write(v); }
    void u16(std::uint16_t v) { write(v); }
    void u32(std::uint32_t v) { write(v); }
    void u64(std::uint64_t v) { write(v); }
    void i32(std::int32_t v) { write(v); }
    void i64(std::int64_t v) { write(v); }
    void f32(float v) { write(v); }
    void f64(double v) { write(v); }

    void append(std::span<const std::uint8_t> raw) { bytes_.insert(bytes_.end(), raw.begin(), raw.end()); }
    void append(std::string_view text) {
        auto first = reinterpret_cast<const std::uint8_t*>(text.data());
        bytes_.insert(bytes_.end(), first, first + text.size());
    }
    template <typename T>
        requires std::is_arithmetic_v<T>
    void appendArray(std::span<const T> values) {
        auto first = reinterpret_cast<const std::uint8_t*>(values.data());
        bytes_.insert(bytes_.end(), first, first + values.size_bytes());
    }
    // Overwrites a value written earlier (a count or size known only later); false if it was not.
    template <typename T>
        requires std::is_arithmetic_v<T>
    bool patch(std::size_t offset, T value) {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return false;
        std::memcpy(bytes_.data() + offset, &value, sizeof(T));
        return true;
    }

    std::size_t size() const { return bytes_.size(); }
    void reserve(std::size_t n) { bytes_.reserve(n); }
    const std::vector<std::uint8_t>& bytes() const& { return bytes_; }
    std::vector<std::uint8_t> take() && { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace bw
