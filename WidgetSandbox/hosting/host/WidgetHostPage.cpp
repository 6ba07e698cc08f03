// The host's page side: the page's messages as the renderer hands them over, and the layout query.
// The messages arrive on the renderer's thread and are handled on the executor; the query is asked on
// the engine's thread. The queue to the page and the waiting query are `WidgetPageLink`'s; which
// events are a person's activations is `WidgetActivationGate`'s.
#include <climits>
#include <cmath>

#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "platform/MainQueue.h"

namespace bw {

namespace {

// An absent key and a value that is not a number look the same to the caller, who picks the
// fallback.
std::optional<double> number(const JSONObject& object, std::string_view key) {
    const JSONValue* value = object.value(key);
    if (!value) return std::nullopt;
    if (const double* n = value->asNumber()) return *n;
    return std::nullopt;
}

// The view points into `value`'s own string and must not outlive it. Anything missing or of
// another type gives an empty view.
std::string_view stringMember(const JSONValue& value, std::string_view key) {
    const JSONObject* object = value.asObject();
    const JSONValue* member = object ? object->value(key) : nullptr;
    const std::string* text = member ? member->asString() : nullptr;
    return text ? std::string_view(*text) : std::string_view();
}

// Standard alphabet with padding; nothing for any other character or a broken length.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
    // Empty text passes this check and decodes to an empty vector, which is not the same as
    // nothing.
    if (text.size() % 4 != 0) return std::nullopt;
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + size_t(k)];
            // Padding counts only in the last group of four and only in its third or fourth place;
            // elsewhere '=' is refused by `sextet`.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++padding;
                values[k] = 0;
                continue;
            }
            // Once padding has begun, no other character may follow: "TQ=A" is refused.
            if (padding) return std::nullopt;
            if ((values[k] = sextet(c)) < 0) return std::nullopt;
        }
        // Four sextets make 24 bits, cut into three bytes. "TWFu" is 19, 22, 5, 46, which gives
        // 77, 97, 110. Each padding sign drops one byte: "TWE=" gives 77, 97 and "TQ==" gives 77.
        uint32_t word = uint32_t(values[0]) << 18 | uint32_t(values[1]) << 12 | uint32_t(values[2]) << 6 | uint32_t(values[3]);
        out.push_back(uint8_t(word >> 16));
        if (padding < 2) out.push_back(uint8_t(word >> 8));
        if (padding < 1) out.push_back(uint8_t(word));
    }
    return out;
}

}  // namespace

void WidgetHost::handleRendererMessage(const std::string& text) {
    // The page's messages arrive on the renderer's thread (the main thread, for a web view); what
    // they touch is the executor's.
    if (!onExecutor([text](WidgetHost& self) { self.handleRendererMessage(text); })) return;
    auto parsed = JSONValue::parse(text);
    const JSONObject* message = parsed ? parsed->asObject() : nullptr;
    const JSONValue* typeValue = message ? message->value("type") : nullptr;
    const std::string* type = typeValue ? typeValue->asString() : nullptr;
    // Text that does not parse, is not an object or has no string `type` is dropped silently; so
    // is a type that matches no branch below.
    if (!type) return;

    if (*type == "ready") {
        pageReady();
    } else if (*type == "event") {
        pageEvent(*message);
    } else if (*type == "result") {
        pageResult(*message);
    } else if (*type == "size") {
        pageSize(*message);
    } else if (*type == "resize") {
        if (const JSONValue* entries = message->value("entries")) engine_->resize(entries->jsonText());
    } else if (*type == "frame") {
        // Counted atomically, since `frameCount()` reads it without moving to the executor.
        ++frameCount_;
        engine_->frame(number(*message, "time").value_or(0));
    } else if (*type == "media") {
        // The message's content is not consulted: the engine is sent the host's own current theme
        // again.
        engine_->theme(themeName(), theme_.params);
    } else if (*type == "gesture") {
        pageGesture(*message);
    } else if (*type == "release") {
        engine_->pressEnded();
    } else if (*type == "violation") {
        const JSONValue* detail = message->value("detail");
        const std::string* text = detail ? detail->asString() : nullptr;
        diag("renderer-violation", text ? *text : "");
    } else if (*type == "limit") {
        pageLimit(*message);
    }
}

void WidgetHost::pageReady() {
    // Taken before `open`, which sends the whole waiting queue, so that this work does not count
    // towards the ready time.
    const double readyMs = sinceCreation();
    // The link opens once, so a repeated "ready" changes nothing, neither the recorded time nor
    // the engine.
    if (!link_->open()) return;
    state().rendererReadyMs = readyMs;
    if (!engineStarted_) {
        engineStarted_ = true;
        engine_->start(html_, config_);
    }
}

void WidgetHost::pageEvent(const JSONObject& message) {
    // In a preview, the page's events do not reach the engine.
    if (options_.context.preview) return;
    const JSONValue* event = message.value("ev");
    if (!event) return;
    // A new press starts at any pointerdown, trusted or not.
    if (stringMember(*event, "type") == "pointerdown") activation_.pressBegan();
    const JSONValue* trusted = message.value("trusted");
    const bool* isTrusted = trusted ? trusted->asBool() : nullptr;
    // Two conditions make an activation: `trusted` is the boolean true, and the gate recognises a
    // gesture for this event. If either fails, the event still goes on below as an ordinary one.
    if (isTrusted && *isTrusted) {
        if (auto gesture = activation_.gestureFor(*event)) {
            engine_->activationEvent(event->jsonText(), *gesture);
            return;
        }
    }
    engine_->event(event->jsonText());
}

void WidgetHost::pageGesture(const JSONObject& message) {
    // The press is recorded before the preview check, so a preview tracks presses too, although it
    // raises no gesture claim.
    engine_->pressBegan();
    activation_.pressBegan();
    if (options_.context.preview) return;
    // A missing or non-boolean member counts as false.
    auto flag = [&](std::string_view key) {
        const JSONValue* value = message.value(key);
        const bool* b = value ? value->asBool() : nullptr;
        return b && *b;
    };
    WidgetGestureClaim claim{flag("x"), false, flag("hold")};
    // The handler is looked up on the main thread when the step runs, so it is the one set at that
    // time.
    onMain([self = shared_from_this(), claim] {
        if (self->onGestureClaim) self->onGestureClaim(claim);
    });
}

void WidgetHost::pageResult(const JSONObject& message) {
    auto qid = number(message, "qid");
    if (!qid) return;
    auto id = int64_t(*qid);
    // An id of -1 reports the render and answers no query. The first such report is timed and
    // published; repeats are ignored.
    if (id == -1) {
        if (state().rendered) return;
        state().rendered = true;
        state().renderedMs = sinceCreation();
        publish();
        return;
    }
    // Stays empty when the field is absent or does not decode; the JSON part of the answer is
    // delivered all the same.
    std::optional<std::vector<uint8_t>> binary;
    if (const JSONValue* encoded = message.value("binaryBase64"))
        if (const std::string* text = encoded->asString()) binary = decodeBase64(*text);
    const JSONValue* result = message.value("result");
    link_->answer(id, result ? result->jsonText() : "null", std::move(binary));
}

void WidgetHost::pageSize(const JSONObject& message) {
    double h = number(message, "height").value_or(0);
    // First content is timed once, and not before ops have been sent: an earlier size report
    // describes a page without the widget's content.
    if (!state().firstContentMs && opsSent_ > 0) {
        const JSONValue* painted = message.value("painted");
        const bool* flag = painted ? painted->asBool() : nullptr;
        // Only an explicit `painted: false` holds the time back; a report without the member
        // counts as painted.
        if (!(flag && !*flag)) {
            state().firstContentMs = sinceCreation();
            publish();
        }
    }
    // A missing height arrives as 0 and becomes `minHeight`. The upper bound is applied last, so
    // it wins if the two ever cross.
    double height = std::min(std::max(h, minHeight), maxHeight_);
    if (height != state().height) {
        state().height = height;
        publish();
    }
    // Each missing member keeps its present value, so a report with the height alone leaves the
    // viewport as it is.
    Viewport next{number(message, "innerWidth").value_or(viewport_.w), number(message, "innerHeight").value_or(viewport_.h),
                  number(message, "dpr").value_or(viewport_.dpr)};
    // Size reports that leave the viewport unchanged stop here and do not trouble the engine.
    if (next.w == viewport_.w && next.h == viewport_.h && next.dpr == viewport_.dpr) return;
    viewport_ = next;
    engine_->viewport(next.w, next.h, next.dpr);
}

void WidgetHost::pageLimit(const JSONObject& message) {
    const JSONValue* codeValue = message.value("code");
    const std::string* code = codeValue ? codeValue->asString() : nullptr;
    auto limit = code ? widgetPaintLimitFromRaw(*code) : std::nullopt;
    auto count = number(message, "count");
    // A finite count of zero or more is required before the conversion to an integer below, which
    // is undefined for NaN or infinity.
    if (!limit || !count || !std::isfinite(*count) || *count < 0) {
        diag("renderer-violation", "a limit report with an unknown code or no count");
        return;
    }
    // Under `compat` a valid limit report has no effect, and a dead widget is not frozen a second
    // time.
    if (options_.policy == SandboxPolicy::compat || state().dead) return;
    // Counts beyond what an integer holds are clipped rather than converted out of range.
    int64_t whole = *count >= 9.2e18 ? INT64_MAX : int64_t(*count);
    std::string text = bw::message(*limit, whole);
    // The diagnostic carries the same text that the widget is then frozen with.
    diag(std::string(rawValue(*limit)), text);
    freezeWidget(text);
}

LayoutQueryAnswer WidgetHost::engineQuery(SandboxEngine&, const std::string& query) {
    // Blocks the engine's thread until an answer or the timeout, so the query must be prepared and
    // answered elsewhere. The inner block copies `query` and `pending` because it may run after
    // this call has timed out.
    return link_->ask(queryTimeout, [&](std::shared_ptr<PendingQuery> pending) {
        runValidation([query, pending](WidgetHost& self) { self.prepareQuery(query, pending); });
    });
}

void WidgetHost::prepareQuery(const std::string& query, const std::shared_ptr<PendingQuery>& pending) {
    // No text means the validator refused the query; `sendQuery` turns that into an "invalid
    // query" answer, so the waiting thread is released.
    auto text = validator_->validateQuery(query);
    // A cheap text search spares the other queries a parse. It may match by chance, so the members
    // are checked again below.
    if (text && text->find("\"matchMedia\"") != std::string::npos) {
        if (auto parsed = JSONValue::parse(*text)) {
            if (JSONObject* object = parsed->asObject()) {
                const JSONValue* member = object->value("query");
                if (const std::string* media = member ? member->asString() : nullptr) {
                    // Only the `query` member is replaced, then the object is written out again.
                    // If the parse fails or the member is not a string, the validated text goes
                    // out unchanged.
                    object->setValue(JSONValue::string(validator_->rewriteMediaQuery(*media)), "query");
                    text = parsed->jsonText();
                }
            }
        }
    }
    // The link belongs to the executor, so sending is left to the step after validation; the
    // strong reference keeps the host alive until then.
    afterValidation([self = shared_from_this(), text, pending] { self->link_->sendQuery(text, pending); });
}

}  // namespace bw
