// A listener delegate for tests that keeps every connection it accepts. Each one is recorded before
// it is resumed: once a message or reply has come through a connection, the test finds it here.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/Listener.h"

namespace bw::ipc::test {

class AcceptingDelegate : public ListenerDelegate {
public:
    bool shouldAcceptNewConnection(Listener&, const std::shared_ptr<Connection>& connection) final {
        if (!accepts()) return false;
        prepare(*connection);
        {
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
            changed_.notify_all();
        }
        connection->resume();
        return true;
    }

    void setAccepts(bool accepts) {
        std::lock_guard lock(mutex_);
        accepts_ = accepts;
    }
    size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    // The i-th accepted connection, waiting for it a while; null (and a failed test) if none came.
    std::shared_ptr<Connection> connection(size_t i) const {
        std::unique_lock lock(mutex_);
        const bool arrived = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connections_.size() > i; });
        EXPECT_TRUE(arrived) << "no connection " << i;
        return arrived ? connections_[i] : nullptr;
    }
    void invalidateAll() {
        std::vector<std::shared_ptr<Connection>> connections;
        {
            std::lock_guard lock(mutex_);
            connections = connections_;
        }
        for (auto& c : connections) c->invalidate();
    }

protected:
    // Sets up an accepted connection (interfaces, exported object, handlers) before it resumes.
    virtual void prepare(Connection&) {}

private:
    bool accepts() const {
        std::lock_guard lock(mutex_);
        return accepts_;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool accepts_ = true;
    std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace bw::ipc::test
