// Evaluates one script file in a QuickJS context under a memory limit and both deadlines, then
// prints its result or its error. Usage:
//   bw-evaluate [--backend native|boxed] [--memory-limit BYTES] [--deadline-ms MS] [--cpu-ms MS]
//               [--module] [--bytecode] SCRIPT
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/JSThread.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"
#include "WidgetSandbox/runtime/json/NumberText.h"
#include "platform/Clock.h"

namespace {

// Turns the command line into Options, reads the script whole and evaluates it in a QuickJSContext
// on a JSThread made for the run. evaluate sets the limits before any script code, runs the source
// directly or through a bytecode container, drains the promise jobs and then reports. Script
// output and the result or error go to standard output; engine details, statistics and failed jobs
// go to standard error. The exit status is 0 for success, 1 for a failed run, failed job or
// unavailable engine, and 2 for a bad command line or unreadable script.
struct Options {
    bw::QuickJSBackend backend = bw::QuickJSBackend::native;
    long long memoryLimit = 16 << 20;
    double deadlineMs = 2000;
    double cpuMs = 1000;
    bool module = false;
    bool bytecode = false;
    std::string path;
};

// Never returns, so callers can use a value right after checking it without an else branch.
[[noreturn]] void usage(const char* problem) {
    std::cerr << "bw-evaluate: " << problem << "\n"
              << "usage: bw-evaluate [--backend native|boxed] [--memory-limit BYTES] [--deadline-ms MS]"
                 " [--cpu-ms MS] [--module] [--bytecode] SCRIPT\n";
    std::exit(2);
}

double number(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Rejects empty text, trailing characters as in 12x, and negative numbers. Writing !(value >=
    // 0) instead of value < 0 also catches NaN, which compares false with everything.
    if (!*text || *end || !(value >= 0)) usage("expected a non-negative number");
    return value;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference and moves it on, so the loop does not read an option's value as
        // the next argument.
        auto next = [&] {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (arg == "--backend") {
            auto backend = bw::quickJSBackendFromRaw(next());
            if (!backend) usage("unknown backend");
            o.backend = *backend;
        } else if (arg == "--memory-limit") {
            // The limit is read as a double, so 1e6 is accepted and a fraction is cut off.
            o.memoryLimit = static_cast<long long>(number(next()));
        } else if (arg == "--deadline-ms") {
            o.deadlineMs = number(next());
        } else if (arg == "--cpu-ms") {
            o.cpuMs = number(next());
        } else if (arg == "--module") {
            o.module = true;
        } else if (arg == "--bytecode") {
            o.bytecode = true;
        } else if (!arg.empty() && arg[0] == '-') {
            usage("unknown option");
        } else if (o.path.empty()) {
            o.path = arg;
        } else {
            usage("one script at a time");
        }
    }
    if (o.path.empty()) usage("no script");
    // Checked after the loop because the two flags may come in either order.
    if (o.module && o.bytecode) usage("bytecode containers hold global scripts only");
    return o;
}

std::string resultText(const bw::JSResult& result) {
    // The quotes tell the string "5" from the number 5; the content is not escaped.
    if (auto s = result.string()) return '"' + *s + '"';
    if (auto d = result.number()) {
        // NaN is the one number that differs from itself. It and both infinities are named here,
        // before numberText formats the rest.
        if (*d != *d) return "NaN";
        if (*d == 1.0 / 0.0) return "Infinity";
        if (*d == -1.0 / 0.0) return "-Infinity";
        return bw::CanvasWords::numberText(*d);
    }
    if (auto shown = result.shownText()) return *shown;
    return "undefined";
}

// Stacks end in a newline; the lines here end themselves.
std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Runs on a JavaScript thread, as every script of the system does: a box needs its larger stack.
int evaluate(const Options& o, const std::string& source) {
    bw::QuickJSContext js(o.memoryLimit, bw::JSThread::jsStackLimit, o.backend);
    std::cerr << "engine: " << js.engineDescription() << ", memory limit " << o.memoryLimit << " bytes, deadlines "
              << o.deadlineMs << " ms wall-clock and " << o.cpuMs << " ms CPU\n";
    if (js.unavailableReason()) {
        std::cerr << "engine unavailable: " << *js.unavailableReason() << "\n";
        return 1;
    }
    // Booleans, null, objects and BigInts print as their values, not as undefined.
    js.setDescribesValues(true);
    js.registerFunction("print", [](const std::vector<std::string>& args) {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        // std::endl flushes, so lines already printed stay visible if the script is stopped later.
        std::cout << line << std::endl;
        return bw::HostReturn::undefined();
    });

    // This clock counts the calling thread's CPU time, so it has to be read on the thread that
    // runs the script.
    const double cpuStart = bw::QuickJSContext::threadCPUTime();
    js.setInterrupted(false);
    // Both deadlines are absolute points in seconds, each on its own clock: the default of 2000 ms
    // means the current uptime plus 2. They are set before compiling, so a bytecode run spends the
    // same budget on compilation and evaluation.
    js.setDeadline(bw::systemUptime() + o.deadlineMs / 1000);
    js.setCpuDeadline(cpuStart + o.cpuMs / 1000);

    bw::Expected<bw::JSResult, bw::QuickJSError> result = bw::JSResult::undefined();
    if (o.bytecode) {
        auto container = js.compileBytecode(source, o.path);
        if (!container) {
            // A compile error becomes the result, so it takes the same reporting path below as an
            // error thrown by the script.
            result = bw::unexpected(container.error());
        } else {
            std::cerr << "bytecode: " << container->size() << " bytes in a BWQB container\n";
            result = js.evaluateBytecode(*container, source);
        }
    } else {
        result = js.evaluate(source, o.path, o.module);
    }
    int failedJobs = 0;
    // Jobs can queue further jobs, so this repeats until none are left. The interrupted test ends
    // a chain that keeps feeding itself once a deadline fires, and a failed script skips the loop.
    while (result && js.hasPendingJob() && !js.interrupted()) {
        js.executePendingJobs([&](const bw::QuickJSError& e) {
            // A failing job does not stop the others. The result is still printed, but the count
            // turns the exit status into 1.
            ++failedJobs;
            std::cerr << "promise job failed: " << withoutTrailingNewlines(e.description()) << "\n";
        });
    }

    // A deadline that fired ends the run, whatever the script answered after it.
    if (result && js.interrupted()) result = bw::unexpected(bw::QuickJSError::deadline());

    // Taken before the result is printed, so formatting and output do not count as script time.
    const double cpuMs = (bw::QuickJSContext::threadCPUTime() - cpuStart) * 1000;
    char stats[128];
    std::snprintf(stats, sizeof stats, "%.1f ms CPU, %lld bytes of engine memory in use", cpuMs,
                  static_cast<long long>(js.memoryUsed()));
    if (!result) {
        std::cout << "error: " << withoutTrailingNewlines(result.error().description()) << "\n";
        if (js.interrupted()) std::cout << "(stopped at a deadline)\n";
        std::cerr << stats << "\n";
        return 1;
    }
    std::cout << "result: " << resultText(*result) << "\n";
    std::cerr << stats << "\n";
    return failedJobs ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Binary mode hands the engine the file's bytes unchanged, without newline translation.
    std::ifstream file(o.path, std::ios::binary);
    if (!file) usage("cannot read the script");
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string source = contents.str();

    bw::JSThread thread("bw.evaluate", bw::QualityOfService::userInitiated, nullptr,
                        o.backend == bw::QuickJSBackend::boxed ? bw::JSThread::boxedStackSize : bw::JSThread::stackSize);
    // sync blocks until evaluate returns, so capturing o and source by reference is fine.
    const int status = thread.sync([&] { return evaluate(o, source); });
    // The thread is stopped only after the status is in hand, when evaluate has already destroyed
    // its context on that thread.
    thread.stop();
    return status;
}
