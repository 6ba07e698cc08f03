// Calls every function reachable from the global object and the prototypes with each argument shape
// of deadline-sweep.js, one call at a time under a memory limit and both deadlines, and reports every
// call that ended more than half a second after a deadline. Usage:
//   bw-deadline-sweep [--backend native|boxed] [--memory-limit BYTES] [--deadline-ms MS] [--cpu-ms MS]
//                     [--jobs N] [--only SUBSTRING] [--shape NAME] SCRIPT
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WidgetSandbox/runtime/JSThread.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "platform/Clock.h"

namespace {

// Loads the script once on a temporary thread to list function and shape names, which main filters
// into index lists. Each job then gets a Worker on its own thread with its own engine context;
// workers claim whole functions from a shared atomic counter and try the selected shapes on them.
// Meanwhile the main thread polls the workers' start times for a call that does not return. The
// script has to define __sweep with functions, shapes, prepare and call. The exit status is 1 for
// an overrun or a hang and 2 for wrong usage.
constexpr double kGrace = 0.5;  // a call may end this long after its deadline

struct Options {
    bw::QuickJSBackend backend = bw::QuickJSBackend::native;
    long long memoryLimit = 64 << 20;
    double deadlineMs = 3000;
    double cpuMs = 2000;
    int jobs = 1;
    // Empty filters select everything. This one matches any part of a function's name, while shape
    // must equal the whole name.
    std::string only;
    std::string shape;
    std::string path;
};

[[noreturn]] void usage(const char* problem) {
    std::cerr << "bw-deadline-sweep: " << problem << "\n"
              << "usage: bw-deadline-sweep [--backend native|boxed] [--memory-limit BYTES] [--deadline-ms MS]"
                 " [--cpu-ms MS] [--jobs N] [--only SUBSTRING] [--shape NAME] SCRIPT\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // Advances the outer index, so an option's value is not parsed again as an argument of its
        // own.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (arg == "--backend") {
            const std::string b = next();
            if (b != "native" && b != "boxed") usage("backend is native or boxed");
            o.backend = b == "boxed" ? bw::QuickJSBackend::boxed : bw::QuickJSBackend::native;
        } else if (arg == "--memory-limit") {
            o.memoryLimit = std::atoll(next().c_str());
        } else if (arg == "--deadline-ms") {
            o.deadlineMs = std::atof(next().c_str());
        } else if (arg == "--cpu-ms") {
            o.cpuMs = std::atof(next().c_str());
        } else if (arg == "--jobs") {
            // atoi gives 0 for text that is not a number, so "--jobs 0" and "--jobs x" both run
            // one worker.
            o.jobs = std::max(1, std::atoi(next().c_str()));
        } else if (arg == "--only") {
            o.only = next();
        } else if (arg == "--shape") {
            o.shape = next();
        } else if (!arg.empty() && arg[0] == '-') {
            usage("unknown option");
        } else {
            o.path = arg;
        }
    }
    if (o.path.empty()) usage("no script");
    return o;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    // Empty lines are kept, because a line's position is the index later passed back to
    // __sweep.prepare. A final newline adds no entry.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// What every worker shares: the next item, and the item each one is in, for the hang watch.
struct Sweep {
    Sweep(const Options& o, const std::string& s) : options(o), script(s) {}
    // References to main's locals, which have to outlive the sweep.
    const Options& options;
    const std::string& script;
    std::vector<std::string> functions;
    std::vector<std::string> shapes;
    // Positions in the full lists, not in the filtered ones, since the script numbers its
    // functions and shapes without knowing the filters.
    std::vector<int> functionIndices;
    std::vector<int> shapeIndices;
    std::atomic<size_t> next{0};
    // Guards the two counters below and keeps the workers' output lines whole. The lists above
    // need no lock: they are complete before the workers start.
    std::mutex mutex;
    int overruns = 0;
    int calls = 0;
};

class Worker {
public:
    explicit Worker(Sweep& sweep) : sweep_(sweep) {}

    void run() {
        const size_t perFunction = sweep_.shapeIndices.size();
        // Each claim advances the counter by one function's worth of shapes. With 3 shapes and 10
        // functions the claims are 0, 3, 6 and so on; item 6 is function 2, and 30 ends the loop.
        // With no shapes the test is 0 < 0, so the division below is not reached.
        for (size_t item; (item = sweep_.next.fetch_add(perFunction)) < sweep_.functionIndices.size() * perFunction;) {
            const int f = sweep_.functionIndices[item / perFunction];
            for (int s : sweep_.shapeIndices) one(f, s);
            const size_t done = item / perFunction + 1;
            // Counts functions claimed, not finished: other workers may still be busy with earlier
            // ones, hence "about".
            if (done % 25 == 0) {
                std::lock_guard lock(sweep_.mutex);
                std::cerr << "about " << done << " of " << sweep_.functionIndices.size() << " functions" << std::endl;
            }
        }
        // Frees the engine on the thread that ran it instead of leaving that to the Worker's
        // destructor on the main thread.
        js_.reset();
    }

    // When the current call began (0: none), read by the hang watch.
    std::atomic<double> started{0};
    // Set before started, whose atomic store publishes the name to the hang watch.
    std::string current;

private:
    void freshContext() {
        js_ = std::make_unique<bw::QuickJSContext>(sweep_.options.memoryLimit, bw::JSThread::jsStackLimit,
                                                   sweep_.options.backend);
        open(INFINITY, INFINITY);
        auto defined = js_->evaluate(sweep_.script, "deadline-sweep.js");
        if (!defined) {
            std::cerr << "the sweep script failed: " << defined.error().description() << "\n";
            std::exit(1);
        }
    }

    // Both limits are absolute times, wall on the systemUptime clock and cpu on this thread's CPU
    // clock; INFINITY means no limit. The interrupt flag is cleared too, so an earlier call's
    // interruption does not carry over.
    void open(double wall, double cpu) {
        js_->setInterrupted(false);
        js_->setDeadline(wall);
        js_->setCpuDeadline(cpu);
    }

    // Prepares the arguments, makes the call under the deadlines, measures it, then decides
    // whether the context can serve the next call. A context is reused while calls end normally,
    // so whatever a call changes in it is still there for the following ones.
    void one(int f, int s) {
        if (!js_) freshContext();
        const std::string what = sweep_.functions[f] + " with " + sweep_.shapes[s];
        // The shape is built without the call's deadline, but with one, so a shape cannot hang the sweep.
        open(bw::systemUptime() + 60, INFINITY);
        auto prepared = js_->evaluate("__sweep.prepare(" + std::to_string(f) + ", " + std::to_string(s) + ")", "prepare.js");
        if (!prepared) {
            std::lock_guard lock(sweep_.mutex);
            std::cout << "shape failed: " << what << ": " << prepared.error().description() << std::endl;
            // The failed shape may have left partial state, so the next call builds a new context.
            // This pair is not counted as a call.
            js_.reset();
            return;
        }
        current = what;
        // Per-thread time, so it must be read on the thread that runs the script; other workers do
        // not add to it.
        const double cpuStart = bw::QuickJSContext::threadCPUTime();
        const double wallStart = bw::systemUptime();
        started = wallStart;
        open(wallStart + sweep_.options.deadlineMs / 1000, cpuStart + sweep_.options.cpuMs / 1000);
        // Jobs queued by the call run under the same deadlines and count towards its time. They
        // are skipped if the call itself failed, and stop at an interrupt.
        auto result = js_->evaluate("__sweep.call()", "call.js");
        while (result && js_->hasPendingJob() && !js_->interrupted()) js_->executePendingJobs([](const auto&) {});
        const double cpu = bw::QuickJSContext::threadCPUTime() - cpuStart;
        const double wall = bw::systemUptime() - wallStart;
        // Cleared before the lock is taken, so waiting for another worker's output does not look
        // like a hang.
        started = 0;
        // Either clock alone makes a call late. With the defaults that is more than 2.5 s of CPU
        // or more than 3.5 s of wall time.
        const bool late = cpu > sweep_.options.cpuMs / 1000 + kGrace || wall > sweep_.options.deadlineMs / 1000 + kGrace;
        {
            std::lock_guard lock(sweep_.mutex);
            sweep_.calls++;
            if (late) {
                sweep_.overruns++;
                std::printf("LATE %.2f s CPU %.2f s wall: %s%s\n", cpu, wall, what.c_str(),
                            cpu > sweep_.options.cpuMs / 1000 + kGrace ? "" : " (wall only: a loaded machine?)");
                // Shows the line at once, and keeps it if the hang watch later ends the process
                // without flushing.
                std::fflush(stdout);
            }
        }
        // An interrupt or a refused allocation may leave a half-built state behind: start over.
        if (!result || js_->interrupted() || js_->takeOutOfMemory()) js_.reset();
    }

    Sweep& sweep_;
    // Null until the first call and after a discarded context; one() builds a new engine when it
    // finds it so.
    std::unique_ptr<bw::QuickJSContext> js_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::ifstream file(o.path, std::ios::binary);
    if (!file) usage("cannot read the script");
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string script = contents.str();
    const size_t stack = o.backend == bw::QuickJSBackend::boxed ? bw::JSThread::boxedStackSize : bw::JSThread::stackSize;

    Sweep sweep(o, script);
    {
        bw::JSThread thread("bw.sweep", bw::QualityOfService::userInitiated, nullptr, stack);
        // The lists are read right after this block, so the work has to finish here. The context
        // is local to the lambda and is destroyed on the thread that used it.
        thread.sync([&] {
            bw::QuickJSContext js(o.memoryLimit, bw::JSThread::jsStackLimit, o.backend);
            auto defined = js.evaluate(script, "deadline-sweep.js");
            if (!defined) usage(("the sweep script failed: " + defined.error().description()).c_str());
            sweep.functions = lines(js.evaluate("__sweep.functions()", "list.js")->string().value_or(""));
            sweep.shapes = lines(js.evaluate("__sweep.shapes()", "list.js")->string().value_or(""));
        });
        thread.stop();
    }
    // An empty filter is found at position 0 of any name, so no special case is needed.
    for (int i = 0; i < static_cast<int>(sweep.functions.size()); i++)
        if (sweep.functions[i].find(o.only) != std::string::npos) sweep.functionIndices.push_back(i);
    for (int i = 0; i < static_cast<int>(sweep.shapes.size()); i++)
        if (o.shape.empty() || sweep.shapes[i] == o.shape) sweep.shapeIndices.push_back(i);
    std::cout << sweep.functionIndices.size() << " functions, " << sweep.shapeIndices.size() << " shapes, "
              << (o.backend == bw::QuickJSBackend::boxed ? "boxed" : "native") << ", deadlines " << o.deadlineMs
              << " ms wall-clock and " << o.cpuMs << " ms CPU, " << o.memoryLimit << " bytes" << std::endl;

    // Held by pointer because a Worker contains an atomic and cannot be moved when the vector
    // grows. Both vectors are filled before any work is queued.
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::unique_ptr<bw::JSThread>> threads;
    for (int j = 0; j < o.jobs; j++) {
        workers.push_back(std::make_unique<Worker>(sweep));
        threads.push_back(std::make_unique<bw::JSThread>("bw.sweep", bw::QualityOfService::userInitiated, nullptr, stack));
    }
    // Starts at the full job count, so the loop below cannot see zero before the threads have
    // begun.
    std::atomic<int> running{o.jobs};
    for (int j = 0; j < o.jobs; j++) {
        // The index is captured by value, since the loop changes it while the threads run.
        threads[j]->async([&, j] {
            workers[j]->run();
            running--;
        });
    }
    // A call that never comes back is the worst overrun: name it and stop.
    while (running > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (auto& w : workers) {
            const double at = w->started;
            // With the default deadline a call is given up after 63 s. One that returns before
            // that is reported as late by its worker instead. Preparing a shape is not watched, as
            // started is 0 then.
            if (at > 0 && bw::systemUptime() - at > o.deadlineMs / 1000 + 60) {
                std::printf("HANG: %s\n", w->current.c_str());
                std::fflush(stdout);
                // Ends the process without destructors, because stopping the stuck thread could
                // wait forever. Output is flushed first, since _Exit need not do it.
                std::_Exit(1);
            }
        }
    }
    // Stops the threads before the counters are read below without the lock.
    for (auto& t : threads) t->stop();
    std::printf("%d calls, %d past a deadline by more than %.1f s\n", sweep.calls, sweep.overruns, kGrace);
    return sweep.overruns ? 1 : 0;
}
