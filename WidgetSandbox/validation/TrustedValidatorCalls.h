// The calling patterns every operation of the trusted validator follows; private to its sources.
#pragma once

#include "WidgetSandbox/validation/TrustedValidator.h"
#include "platform/Clock.h"

namespace bw {

template <typename R, typename F>
R TrustedValidator::waited(F&& body, R fallback) {
    if (thread_->isCurrent()) return body();
    try {
        return thread_->sync(body);
    } catch (const JSThread::Stopped&) {
        // A thread that has ended answers the operation's empty result instead of a hang.
        return fallback;
    }
}

template <typename R, typename F>
R TrustedValidator::metered(F&& body) {
    if (cpuSink_ && meterDepth_ == 0) {
        meterDepth_ = 1;
        double start = threadCPUTime();
        R result = body();
        meterDepth_ = 0;
        double end = threadCPUTime();
        CpuSink sink = cpuSink_;  // the sink may replace itself
        if (sink) sink((end - start) * 1000);
        return result;
    }
    ++meterDepth_;
    R result = body();
    --meterDepth_;
    return result;
}

}  // namespace bw
