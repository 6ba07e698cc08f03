// One process-wide settings record of type T (a plain struct whose default member values are the
// defaults). The record in force is immutable and shared: a reader on any thread takes it whole
// (`current`) and keeps a consistent snapshot however long it holds it; installing replaces the
// record, never changes it in place. A test installs a fresh record for its own scope
// (`SettingsScope`) instead of setting and resetting single values.
//
// Threads: any. `lock` is held only to copy or swap the pointer (and the observer list), never
// while T is built or destroyed or an observer runs, so a reader never waits on a writer's work.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace bw {

template <class T>
class ProcessSettings {
public:
    ProcessSettings() = delete;

    static std::shared_ptr<const T> current() {
        auto& slot = storage();
        {
            std::lock_guard guard(slot.lock);
            if (slot.value) return slot.value;
        }
        auto defaults = std::make_shared<const T>();
        std::lock_guard guard(slot.lock);
        if (!slot.value) slot.value = std::move(defaults);
        return slot.value;
    }

    // Installs `next` and answers the record it replaced (null while none was made yet, which
    // reinstalled reads as the defaults again).
    static std::shared_ptr<const T> exchange(std::shared_ptr<const T> next) {
        auto& slot = storage();
        Observers observers;
        {
            std::lock_guard guard(slot.lock);
            std::swap(slot.value, next);
            observers = slot.observers;
        }
        for (const auto& observer : observers) observer();
        return next;
    }

    static void install(T settings) { exchange(std::make_shared<const T>(std::move(settings))); }

    // A copy of the record in force with `change` applied, installed in its place unless another
    // record was installed meanwhile (then it starts again from that one, so `change` may run more
    // than once and must only assign): no change is lost. For single-value setters of the API.
    template <class Change>
    static void update(Change&& change) {
        auto& slot = storage();
        for (;;) {
            const auto base = current();
            auto changed = std::make_shared<T>(*base);
            change(*changed);
            std::shared_ptr<const T> next = std::move(changed);
            Observers observers;
            {
                std::lock_guard guard(slot.lock);
                if (slot.value != base) continue;
                std::swap(slot.value, next);
                observers = slot.observers;
            }
            for (const auto& observer : observers) observer();
            return;
        }
    }

    // Runs `observer` after every later change of the record (an install, an update, a scope's
    // start and end), on the thread that made the change; observers stay for the process's life.
    static void observe(std::function<void()> observer) {
        auto& slot = storage();
        std::lock_guard guard(slot.lock);
        slot.observers.push_back(std::move(observer));
    }

private:
    using Observers = std::vector<std::function<void()>>;
    struct Slot {
        std::mutex lock;
        std::shared_ptr<const T> value;
        Observers observers;
    };
    // Never destroyed: threads may still read their settings while the process exits.
    static Slot& storage() {
        static auto* slot = new Slot();
        return *slot;
    }
};

// Installs a record for its lifetime and puts back the one it replaced. Scopes nest; each must end
// on the thread that made it, in reverse order, as local variables do.
template <class T>
class SettingsScope {
public:
    explicit SettingsScope(T settings)
        : previous_(ProcessSettings<T>::exchange(std::make_shared<const T>(std::move(settings)))) {}
    ~SettingsScope() { ProcessSettings<T>::exchange(std::move(previous_)); }
    SettingsScope(const SettingsScope&) = delete;
    SettingsScope& operator=(const SettingsScope&) = delete;

private:
    std::shared_ptr<const T> previous_;
};

}  // namespace bw
