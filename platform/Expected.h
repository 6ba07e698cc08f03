// A value or an error, for results that can fail (std::expected arrives only with C++23).
// `Expected<void, E>` is success or an error. Errors pass up one way, without macros:
//     auto r = step();
//     if (!r) return unexpected(r.error());
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace bw {

template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) { return {std::forward<E>(e)}; }

template <typename T, typename E>
class Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool hasValue() const { return v_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const { return std::get<1>(v_); }

    bool operator==(const Expected&) const = default;

private:
    std::variant<T, E> v_;
};

template <typename E>
class Expected<void, E> {
public:
    Expected() = default;
    Expected(Unexpected<E> u) : error_(std::move(u.error)) {}

    bool hasValue() const { return !error_; }
    explicit operator bool() const { return hasValue(); }

    const E& error() const { return *error_; }

    bool operator==(const Expected&) const = default;

private:
    std::optional<E> error_;
};

}  // namespace bw
