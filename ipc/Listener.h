// Accepts connections: the process's service listener reads new connections from the control
// socket its launcher left on fd 3; an anonymous listener takes them from endpoints inside this
// process. The delegate decides; a refused connection is invalidated.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "ipc/Connection.h"
#include "platform/UniqueFd.h"
#include "platform/SerialQueue.h"

namespace bw::ipc {

class Listener;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // Set up the connection (interfaces, exported object, handlers) and resume it, then accept.
    virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

// Names an anonymous listener; connections made from it reach that listener while it lives.
class ListenerEndpoint {
public:
    ListenerEndpoint() = default;
    void connect(UniqueFd socket) const;

private:
    friend class Listener;
    explicit ListenerEndpoint(std::weak_ptr<Listener> listener) : listener_(std::move(listener)) {}
    std::weak_ptr<Listener> listener_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // The control socket on fd 3 that the launcher handed down; one per process.
    static std::shared_ptr<Listener> service();
    static std::shared_ptr<Listener> anonymous();
    ~Listener();

    // Held without owning it.
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
    // Anonymous: starts accepting on the listener's queue. Service: runs the accept loop on the
    // calling thread; it ends the process when the client application goes away and returns only
    // when the control socket is unusable or its peer is not the parent process.
    void resume();
    void invalidate();
    ListenerEndpoint endpoint();

    static constexpr int controlDescriptor = 3;

private:
    friend class ListenerEndpoint;
    explicit Listener(bool isService);
    void accept(UniqueFd socket);
    void runServiceLoop();

    const bool isService_;
    std::unique_ptr<SerialQueue> queue_;
    std::mutex mutex_;
    std::weak_ptr<ListenerDelegate> delegate_;
    bool resumed_ = false;
    bool invalidated_ = false;
    std::vector<UniqueFd> waiting_;
};

}  // namespace bw::ipc
