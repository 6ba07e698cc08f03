// Threads, creation, the native switch, policy, icons, and release of the trusted validator.
#include "WidgetSandbox/validation/TrustedValidator.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "WidgetSandbox/validation/TrustedValidatorCalls.h"
#include "platform/ProcessSettings.h"

namespace bw {

namespace {

constexpr const char* threadName = "widget.validator";

// Allocated once and not freed, like the cache and the rotation below, so a thread still running
// at process exit does not meet a destroyed object.
std::mutex& tablesLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// One entry per policy, shared by the validators of the process and touched only while tablesLock
// is held.
std::map<SandboxPolicy, NativeValidatorTables>& tablesCache() {
    static auto* cache = new std::map<SandboxPolicy, NativeValidatorTables>;
    return *cache;
}

// `lock` guards `next` alone. `extras` is filled once under `extrasMade` and then only read, so a
// reference to it can be handed out without a lock.
struct ThreadRotation {
    std::mutex lock;
    int64_t next = 0;
    std::once_flag extrasMade;
    std::vector<std::shared_ptr<JSThread>> extras;
};

ThreadRotation& rotation() {
    static auto* state = new ThreadRotation;
    return *state;
}

const std::vector<std::shared_ptr<JSThread>>& extraThreads() {
    ThreadRotation& state = rotation();
    std::call_once(state.extrasMade, [&] {
        // Starts at 1 because index 0 stands for sharedThread: a count of 4 makes three threads
        // here, a count of 1 none.
        for (int64_t i = 1; i < TrustedValidator::sharedThreadCount(); ++i)
            state.extras.push_back(
                std::make_shared<JSThread>(std::string(threadName) + "." + std::to_string(i)));
    });
    return state.extras;
}

}  // namespace

// A unique_ptr cannot be copied, so the posted lambda carries a shared_ptr to this holder instead.
struct TrustedValidator::RetiredRuntime {
    std::unique_ptr<QuickJSContext> context;
};

std::string TrustedValidator::describe(const BuildError& error) {
    if (auto* refused = std::get_if<BundleStamp::Refused>(&error)) return refused->reason;
    return std::get<QuickJSError>(error).description();
}

// Eight processors give 4 threads, six give 3 and sixteen still 4. One gives 1 / 2 = 0, raised to
// 1, and so does the -1 that sysconf returns on failure.
int64_t TrustedValidator::sharedThreadCountFor(int64_t processors) {
    return std::max<int64_t>(1, std::min<int64_t>(processors / 2, 4));
}

int64_t TrustedValidator::sharedThreadCount() {
    static const int64_t count = sharedThreadCountFor(sysconf(_SC_NPROCESSORS_ONLN));
    return count;
}

std::shared_ptr<JSThread> TrustedValidator::sharedThread() {
    static auto* thread = new std::shared_ptr<JSThread>(std::make_shared<JSThread>(threadName));
    return *thread;
}

std::shared_ptr<JSThread> TrustedValidator::sharedThreadForNextValidator() {
    int64_t index;
    {
        ThreadRotation& state = rotation();
        std::lock_guard lock(state.lock);
        // With three threads, successive calls get 0, 1, 2, 0. Index 0 is the shared thread; index
        // n is entry n - 1 of the extras.
        index = state.next % sharedThreadCount();
        ++state.next;
    }
    if (index == 0) return sharedThread();
    return extraThreads()[static_cast<size_t>(index - 1)];
}

bool TrustedValidator::isShared(const std::shared_ptr<JSThread>& thread) {
    if (!thread) return false;
    if (thread == sharedThread()) return true;
    const auto& extras = extraThreads();
    return std::find(extras.begin(), extras.end(), thread) != extras.end();
}

double TrustedValidator::scriptTimeLimit() { return ProcessSettings<Settings>::current()->scriptTimeLimit; }

void TrustedValidator::clearTablesCache() {
    std::lock_guard lock(tablesLock());
    tablesCache().clear();
}

TrustedValidator::TrustedValidator(Token, std::shared_ptr<JSThread> thread, bool ownsThread, Diagnostic onDiag)
    : thread_(std::move(thread)), ownsThread_(ownsThread), onDiag_(std::move(onDiag)) {}

Expected<std::shared_ptr<TrustedValidator>, TrustedValidator::BuildError> TrustedValidator::create(
    std::string_view theme, std::shared_ptr<const SandboxResources> resources, std::shared_ptr<JSThread> thread,
    Diagnostic onDiag) {
    // Noted before a thread is filled in, because the destructor stops the thread only when it
    // belongs to this validator.
    bool owns = !thread;
    if (owns) thread = std::make_shared<JSThread>(threadName);
    auto validator = std::make_shared<TrustedValidator>(Token{}, std::move(thread), owns, std::move(onDiag));
    std::string themeText(theme);
    using Built = Expected<void, BuildError>;
    // The lambda can capture by reference because this call waits for it. If the thread has
    // stopped, the caller gets the engine fault given as fallback.
    Built built = validator->waited<Built>(
        [&]() -> Built { return validator->build(themeText, *resources); },
        Built(unexpected(BuildError(QuickJSError::engineFault("validator thread stopped")))));
    if (!built) return unexpected(built.error());
    return validator;
}

std::shared_ptr<TrustedValidator> TrustedValidator::background(std::string_view theme,
                                                              std::shared_ptr<const SandboxResources> resources,
                                                              std::shared_ptr<JSThread> thread, Diagnostic onDiag) {
    bool owns = !thread;
    if (owns) thread = std::make_shared<JSThread>(threadName);
    auto validator = std::make_shared<TrustedValidator>(Token{}, std::move(thread), owns, std::move(onDiag));
    std::weak_ptr<TrustedValidator> weak = validator;
    // Nobody waits here, so the task owns a copy of the theme and a share of the resources. Its
    // weak reference lets a validator dropped before its turn go unbuilt.
    validator->thread_->async([weak, theme = std::string(theme), resources = std::move(resources)] {
        auto self = weak.lock();
        if (!self) return;
        auto built = self->build(theme, *resources);
        if (!built) self->diag("validator-error", "build: " + describe(built.error()));
    });
    return validator;
}

TrustedValidator::~TrustedValidator() {
    native_.reset();
    icons_.reset();
    if (js_ && !thread_->isCurrent()) {
        // The context goes back to the thread it was made on.
        auto retired = std::make_shared<RetiredRuntime>();
        // Moving the context out leaves js_ null, so the reset below destroys a context only when
        // already on the validator thread.
        retired->context = std::move(js_);
        thread_->async([retired] { retired->context.reset(); });
    }
    js_.reset();
    // Comes last so that the context's release is posted before the stop. A thread passed in by
    // the caller keeps running.
    if (ownsThread_) thread_->stop();
}

TrustedValidator::Diagnostic TrustedValidator::onDiag() const {
    std::lock_guard lock(diagLock_);
    return onDiag_;
}

void TrustedValidator::setOnDiag(Diagnostic onDiag) {
    std::lock_guard lock(diagLock_);
    onDiag_ = std::move(onDiag);
}

std::string TrustedValidator::bundleSource() const {
    std::lock_guard lock(sourceLock_);
    return bundleSource_;
}

// The handler is copied under the lock and called after its release, so it may itself call
// setOnDiag without a deadlock.
void TrustedValidator::diag(std::string_view code, std::string_view message) const {
    Diagnostic target = onDiag();
    if (target) target(code, message);
}

// A block whose validator is already gone is skipped; once running, it holds a strong reference
// that keeps the validator alive to its end.
void TrustedValidator::posted(std::function<void(TrustedValidator&)> block) {
    std::weak_ptr<TrustedValidator> weak = weak_from_this();
    thread_->async([weak, block = std::move(block)] {
        if (auto self = weak.lock()) block(*self);
    });
}

// Unlike posted, this does not check that the validator still exists, so the block must keep alive
// whatever it uses.
void TrustedValidator::perform(std::function<void()> block) {
    thread_->async(std::move(block));
}

void TrustedValidator::setCpuSink(CpuSink sink) {
    posted([sink = std::move(sink)](TrustedValidator& self) { self.cpuSink_ = sink; });
}

void TrustedValidator::collectGarbage() {
    posted([](TrustedValidator& self) {
        if (self.js_) self.js_->collectGarbage();
    });
}

std::optional<std::map<std::string, int64_t>> TrustedValidator::memoryUsage() {
    using Usage = std::optional<std::map<std::string, int64_t>>;
    return waited<Usage>(
        [this]() -> Usage {
            if (!js_) return std::nullopt;
            return js_->memoryUsage();
        },
        std::nullopt);
}

void TrustedValidator::setNativeScrolling(bool on) {
    posted([on](TrustedValidator& self) { self.callOnThread("__v_nativeScrolling", {on ? "1" : "0"}); });
}

// Runs on the validator thread, since it may call the script. The mutex is not recursive, so
// nothing reached from that call may come back here or call clearTablesCache. A failed parse is
// not stored, and the next call asks again.
std::optional<NativeValidatorTables> TrustedValidator::currentTables() {
    // Held across the script call: only the first validator of a policy asks its script.
    std::lock_guard lock(tablesLock());
    auto& cache = tablesCache();
    SandboxPolicy current = policy_.load();
    if (auto found = cache.find(current); found != cache.end()) return found->second;
    auto parsed = NativeValidatorTables::parse(callOnThread("__v_tables", {}));
    if (parsed) {
        cache[current] = *parsed;
    } else {
        cache.erase(current);
    }
    return parsed;
}

// Keeps the script's flag and native_ in step. Switching on builds the model before telling the
// script; switching off tells the script before dropping the model. If the tables cannot be read,
// the model stays off and a diagnostic is sent.
void TrustedValidator::switchNative(bool on) {
    if (!js_) return;
    if (!on) {
        if (native_) {
            callOnThread("__v_native", {"0"});
            native_.reset();
        }
        return;
    }
    if (native_) return;
    auto tables = currentTables();
    if (!tables) {
        diag("validator-error", "native tables");
        return;
    }
    // The validator owns the model, so a strong reference back would form a cycle and neither
    // would be released.
    std::weak_ptr<TrustedValidator> weak = weak_from_this();
    std::weak_ptr<NativeValidatorOracle> oracle = weak;
    native_ = std::make_unique<NativeValidator>(std::move(*tables), oracle,
                                                [weak](std::string_view code, std::string_view message) {
                                                    auto self = weak.lock();
                                                    if (!self) return;
                                                    // Keeps the text before the first NUL; without one,
                                                    // find returns npos and the whole message passes.
                                                    self->diag(code, message.substr(0, message.find('\0')));
                                                });
    if (loaded_) native_->setLoading(false);
    callOnThread("__v_native", {"1"});
}

// Success is not reported here: ask usesNativeModel afterwards, since unreadable tables leave the
// model off.
void TrustedValidator::useNativeModel(bool on) {
    waited<bool>(
        [this, on] {
            switchNative(on);
            return true;
        },
        false);
}

bool TrustedValidator::usesNativeModel() {
    return waited<bool>([this] { return native_ != nullptr; }, false);
}

void TrustedValidator::setPolicy(SandboxPolicy policy) {
    posted([policy](TrustedValidator& self) {
        // Without a context the request is dropped and policy() keeps its old value.
        if (!self.js_ || policy == self.policy_.load()) return;
        self.callOnThread("__v_setPolicy", {std::string(rawValue(policy))});
        self.policy_.store(policy);
        // The model was built from the old policy's tables, so it cannot outlive the change. It
        // stays off until it is switched on again.
        if (self.native_) {
            self.callOnThread("__v_native", {"0"});
            self.native_.reset();
            self.diag("validator-error", "policy changed after the native model started");
        }
    });
}

void TrustedValidator::setAssetResolver(AssetResolver resolver) {
    posted([resolver = std::move(resolver)](TrustedValidator& self) {
        if (!resolver) {
            self.icons_.reset();
            return;
        }
        auto prefix = IconExpander::makeStandInPrefix();
        if (!prefix) {
            // Without a random source the substitutes could be guessed; icons stay unexpanded.
            self.icons_.reset();
            self.diag("validator-error", "icons: no random source");
            return;
        }
        std::weak_ptr<TrustedValidator> weak = self.weak_from_this();
        // The validator owns the expander, hence the weak references. The MIME set is read from
        // the tables when asked for, so it follows the policy in force at that moment.
        self.icons_ = std::make_unique<IconExpander>(
            resolver,
            [weak]() -> TextSet {
                auto owner = weak.lock();
                if (!owner) return {};
                auto tables = owner->currentTables();
                return tables ? tables->mime : TextSet{};
            },
            [weak](std::string_view code, std::string_view message) {
                if (auto owner = weak.lock()) owner->diag(code, message);
            },
            *std::move(prefix));
    });
}

// Puts per-widget state back to its starting values but keeps the context, the thread and the
// diagnostics handler.
void TrustedValidator::resetState() {
    if (native_) {
        callOnThread("__v_native", {"0"});
        native_.reset();
    }
    icons_.reset();
    policy_.store(SandboxPolicy::compat);
    scriptStop_.reset();
    loaded_ = false;
    cpuSink_ = nullptr;
}

// The order matters: the old state goes first, so __v_create runs with no native model in place,
// and collection comes last, when what the earlier document left behind can be reclaimed.
void TrustedValidator::reset(std::string_view theme) {
    std::string themeText(theme);
    waited<bool>(
        [this] {
            resetState();
            return true;
        },
        false);
    waited<bool>(
        [this, &themeText] {
            callOnThread("__v_create", {themeText});
            return true;
        },
        false);
    waited<bool>(
        [this] {
            if (js_) js_->collectGarbage();
            return true;
        },
        false);
}

}  // namespace bw
