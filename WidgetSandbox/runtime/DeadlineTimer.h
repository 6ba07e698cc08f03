// One thread for the whole process that raises an engine's interrupt request when its wall-clock or
// CPU deadline passes. The engine polls the request word at every call and backward jump, so the
// deadline reaches a script within one built-in call instead of after the engine's 10,000 steps,
// whatever built-in the script loops around.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

namespace bw {

class DeadlineTimer {
public:
    // Bounds how far past a deadline a script runs, besides the one built-in call under way.
    static constexpr double periodSeconds = 0.01;

    // One engine's deadlines as the timer sees them. Made, used and destroyed on the engine's thread;
    // once destroyed, the timer no longer touches the request word.
    class Watch {
    public:
        // `request`: the word the engine polls; the timer sets it to 1 with an atomic store.
        explicit Watch(int* request);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

        // Seconds of system uptime and of the engine thread's CPU time; +infinity means none.
        void setDeadlines(double wall, double cpu);
        // The handler's part: it clears the request before it decides, and raises it for good once a
        // deadline has fired, so that every later poll of that run interrupts.
        void clearRequest();
        void raiseRequest();

    private:
        friend class DeadlineTimer;
        friend class Running;
        int* const request_;
        // Written on the engine's thread and read by the timer, both under the timer's lock.
        double wall_;
        double cpu_;
        int depth_ = 0;
        clockid_t cpuClock_{};
    };

    // While a script may run on the calling thread: only then does the timer look at the engine (a
    // thread's CPU clock is read only while it runs the engine).
    class Running {
    public:
        explicit Running(Watch& watch);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Watch& watch_;
    };

private:
    DeadlineTimer();
    static DeadlineTimer& shared();
    void run();
    static bool armed(const Watch& watch);
    bool anyArmed() const;
    void lookAtEngines();
    void changed(const Watch& watch);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Watch*> watches_;
    bool started_ = false;
    bool sleeping_ = false;
};

}  // namespace bw
