// A value whose observers are told of every assignment, in place of the declarative framework's
// published properties. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace bw {

template <typename T>
class Observable {
public:
    using Observer = std::function<void(const T&)>;

    // Ends the subscription when released.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::weak_ptr<std::map<uint64_t, Observer>> observers, uint64_t id)
            : observers_(std::move(observers)), id_(id) {}
        Subscription(Subscription&&) = default;
        Subscription& operator=(Subscription&&) = default;
        ~Subscription() {
            if (auto observers = observers_.lock()) observers->erase(id_);
        }

    private:
        std::weak_ptr<std::map<uint64_t, Observer>> observers_;
        uint64_t id_ = 0;
    };

    explicit Observable(T initial = T()) : value_(std::move(initial)) {}

    const T& value() const { return value_; }
    void set(T value) {
        value_ = std::move(value);
        auto observers = *observers_;  // an observer may unsubscribe while being told
        for (const auto& [id, observer] : observers) observer(value_);
    }
    [[nodiscard]] Subscription sink(Observer observer) {
        uint64_t id = ++lastId_;
        (*observers_)[id] = std::move(observer);
        return Subscription(observers_, id);
    }

private:
    T value_;
    std::shared_ptr<std::map<uint64_t, Observer>> observers_ = std::make_shared<std::map<uint64_t, Observer>>();
    uint64_t lastId_ = 0;
};

}  // namespace bw
