// Small helpers shared by the box tests: owning a box, running code on a thread with a chosen stack.
#pragma once

#include <pthread.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "WidgetSandbox/runtime/box/qjsbox_host.h"

namespace bw::boxtest {

struct BoxDeleter {
    void operator()(qjsbox_box* box) const { qjsbox_free(box); }
};
using BoxPtr = std::unique_ptr<qjsbox_box, BoxDeleter>;

inline BoxPtr newBox(const qjsbox_options* options = nullptr, const qjsbox_hooks* hooks = nullptr) {
    const char* error = nullptr;
    BoxPtr box(qjsbox_new(options, hooks, &error));
    if (!box) throw std::runtime_error(error ? error : "no box");
    return box;
}

inline std::string text(const qjsbox_value& v) {
    return v.kind == 1 || v.kind == 4 ? std::string(v.text, v.length) : std::string();
}

inline int32_t eval(qjsbox_box* box, const std::string& source, qjsbox_value* out) {
    return qjsbox_eval(box, source.data(), source.size(), "<test>", 0, out);
}

// Runs `body` on a fresh thread with `stackBytes` of stack and waits for it.
inline void runOnThread(size_t stackBytes, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, entry, &body) != 0) throw std::runtime_error("pthread_create");
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

}  // namespace bw::boxtest
