// Animation records: every field against fixed ranges, value sets and forms; script animations
// under a cap of live ones; a refused update or a lost target becomes a removal record.
#include <algorithm>
#include <array>
#include <cmath>

#include "WidgetSandbox/validation/AnimationPatterns.h"
#include "WidgetSandbox/validation/NativeValidator.h"
#include "platform/Text.h"

namespace bw {

namespace {

constexpr size_t maxRecords = 4096;
constexpr size_t maxKeyframes = 64;
constexpr size_t maxValues = 64;
constexpr size_t maxEasingUnits = 8192;
constexpr size_t maxValueUnits = 4096;
constexpr size_t maxEasingCommas = 256;

// A missing field or one of another kind gives false, so the result of a lookup can be passed in
// directly.
template <size_t N>
bool inSet(const JSONValue* v, const std::array<std::string_view, N>& set) {
    return v && v->asString() && std::find(set.begin(), set.end(), *v->asString()) != set.end();
}

constexpr std::array<std::string_view, 4> directions{"normal", "reverse", "alternate", "alternate-reverse"};
constexpr std::array<std::string_view, 4> fills{"none", "forwards", "backwards", "both"};
constexpr std::array<std::string_view, 3> composites{"replace", "add", "accumulate"};
constexpr std::array<std::string_view, 2> iterationComposites{"replace", "accumulate"};
// Names that are not taken as properties among a keyframe's values.
constexpr std::array<std::string_view, 4> reservedKeys{"offset", "easing", "composite", "computed-offset"};
constexpr std::array<std::string_view, 2> cssKinds{"animation", "transition"};

// Both bounds are included. A missing field gives false, which lets callers read the number after
// a true answer.
bool number(const JSONValue* v, double lowest, double highest) {
    return v && v->asNumber() && std::isfinite(*v->asNumber()) && *v->asNumber() >= lowest &&
           *v->asNumber() <= highest;
}
bool magnitude(const JSONValue* v, double highest) { return number(v, -highest, highest); }
// JSON null passes but a missing field does not, so after a true answer the pointer may be used.
bool nullOr(const JSONValue* v, double highest) { return v && (v->isNull() || magnitude(v, highest)); }

// Lengths first, then the form, then the comma parts.
bool easing(const JSONValue* v) {
    if (!v || !v->asString()) return false;
    const std::string& text = *v->asString();
    // Each UTF-16 unit takes at least one byte of UTF-8, so a text within the limit in bytes is
    // within it in units, and only longer texts need counting.
    if (text.size() > maxEasingUnits && utf16Length(text) > maxEasingUnits) return false;
    if (!AnimationPatterns::isEasing(text)) return false;
    // With 256 commas a linear() has at most 257 parts.
    return static_cast<size_t>(std::count(text.begin(), text.end(), ',')) <= maxEasingCommas;
}

// A missing field is written as null, so the key is present in the output either way.
void put(JSONObject& o, const char* key, const JSONValue* v) { o.setValue(v ? *v : JSONValue(), key); }

}  // namespace

std::optional<int64_t> NativeValidator::animTarget(const JSONValue* target) const {
    if (!target || !target->asNumber()) return std::nullopt;
    double x = *target->asNumber();
    // Leaves whole numbers from 2 to 2147483647. The range is tested before the cast, because
    // converting a double that does not fit the integer type is undefined.
    if (!std::isfinite(x) || x != std::trunc(x) || x <= 1 || x >= 2147483648.0) return std::nullopt;
    if (!renderedTag(static_cast<int64_t>(x))) return std::nullopt;
    return static_cast<int64_t>(x);
}

void NativeValidator::removeLiveAnim(double aid, JSONValue::Array& out) {
    // Only an id that was live yields a removal record, so a repeated or unknown one adds nothing
    // to the output.
    if (!liveAnims_.erase(aid)) return;
    JSONObject removal;
    removal.setValue(JSONValue::number(aid), "aid");
    removal.setValue(JSONValue::boolean(true), "remove");
    out.push_back(JSONValue::object(std::move(removal)));
}

// Handles the records in order and builds each output record anew from named fields, so other
// fields do not get through. A record is a removal, a css animation or a script animation; a bad
// one is reported and skipped while the rest go on. liveAnims_ outlasts the call, and a removal
// early in a batch makes room for a record later in it.
JSONValue NativeValidator::validateAnimRecords(const JSONValue& batch) {
    JSONValue::Array out;
    const JSONValue::Array* records = batch.asArray();
    if (!records || records->size() > maxRecords) {
        diag("protocol-violation", "anim batch is not an array or too large");
        return JSONValue::array();
    }
    for (const JSONValue& element : *records) {
        const JSONObject* r = element.asObject();
        const JSONValue* aidField = r ? r->value("aid") : nullptr;
        // The range test comes first because it refuses a missing field, which the whole-number
        // test then reads. An aid of 2.5 fails the second test.
        if (!number(aidField, 1, 2147483647) || *aidField->asNumber() != std::trunc(*aidField->asNumber())) {
            diag("protocol-violation", "rejected anim record");
            continue;
        }
        const double aid = *aidField->asNumber();
        // Only a boolean true removes; false or the number 1 goes on to the ordinary checks. The
        // target is not looked at, so a removal works after its element has gone.
        if (const JSONValue* remove = r->value("remove"); remove && remove->asBool() && *remove->asBool()) {
            removeLiveAnim(aid, out);
            continue;
        }
        // Looked up once for both kinds, which treat a missing target differently: a css record is
        // rejected, a script animation is removed.
        auto target = animTarget(r->value("target"));

        // The mere presence of the field chooses this branch, even when it holds null. These
        // records do not enter liveAnims_, so they do not count towards the cap, and a rejected
        // one causes no removal.
        if (const JSONValue* cssField = r->value("css")) {
            const JSONObject* css = cssField->asObject();
            const JSONValue* kind = css ? css->value("kind") : nullptr;
            const JSONValue* name = css ? css->value("name") : nullptr;
            const JSONValue* cancelled = r->value("cancelled");
            bool ok = target && css && inSet(kind, cssKinds) && name && name->asString() &&
                      AnimationPatterns::isAnimationName(*name->asString()) && magnitude(css->value("origin"), 1e15) &&
                      nullOr(r->value("startTime"), 1e15) && nullOr(r->value("holdTime"), 1e12) &&
                      magnitude(r->value("playbackRate"), 1000) && cancelled && cancelled->asBool();
            if (!ok) {
                diag("protocol-violation", "rejected css anim record");
                continue;
            }
            JSONObject inner, record;
            put(inner, "kind", kind);
            put(inner, "name", name);
            put(inner, "origin", css->value("origin"));
            record.setValue(*aidField, "aid");
            record.setValue(JSONValue::number(double(*target)), "target");
            record.setValue(JSONValue::object(std::move(inner)), "css");
            put(record, "startTime", r->value("startTime"));
            put(record, "holdTime", r->value("holdTime"));
            put(record, "playbackRate", r->value("playbackRate"));
            put(record, "cancelled", cancelled);
            out.push_back(JSONValue::object(std::move(record)));
            continue;
        }

        // Stands before the field checks, so a lost target leads to a removal without a diagnostic
        // even when other fields are bad.
        if (!target) {
            removeLiveAnim(aid, out);  // its element is gone or no longer rendered
            continue;
        }
        const JSONValue* keyframesField = r->value("keyframes");
        const JSONValue* timingField = r->value("timing");
        const JSONObject* timing = timingField ? timingField->asObject() : nullptr;
        auto t = [&](const char* key) { return timing ? timing->value(key) : nullptr; };
        const JSONValue* iterations = t("iterations");
        const JSONValue* startTime = r->value("startTime");
        const JSONValue* holdTime = r->value("holdTime");
        // The order matters: nullOr has to pass startTime and holdTime before isNull is called on
        // them, as either may be missing. At least one of the two must be a number. A null
        // iterations is accepted and passed on as null.
        bool ok = keyframesField && keyframesField->asArray() && keyframesField->asArray()->size() <= maxKeyframes &&
                  timing && number(t("duration"), 0, 86400000) && magnitude(t("delay"), 86400000) &&
                  magnitude(t("endDelay"), 86400000) && iterations &&
                  (iterations->isNull() || number(iterations, 0, 1e9)) && number(t("iterationStart"), 0, 1e9) &&
                  inSet(t("direction"), directions) && inSet(t("fill"), fills) && easing(t("easing")) &&
                  inSet(r->value("composite"), composites) &&
                  inSet(r->value("iterationComposite"), iterationComposites) && nullOr(startTime, 1e15) &&
                  nullOr(holdTime, 1e12) && !(startTime->isNull() && holdTime->isNull()) &&
                  magnitude(r->value("playbackRate"), 1000);
        if (!ok) {
            diag("protocol-violation", "rejected anim record");
            // A failed update takes down the animation it was meant for; a failed new record adds
            // nothing.
            removeLiveAnim(aid, out);
            continue;
        }

        JSONValue::Array keyframes;
        // Offset of the last accepted keyframe and lower bound for the next, so offsets may repeat
        // but not fall: 0, 0.5, 0.5, 1 passes and 0, 0.6, 0.4 fails.
        double previous = 0;
        bool keyframesOk = true;
        for (const JSONValue& k : *keyframesField->asArray()) {
            const JSONObject* frame = k.asObject();
            const JSONValue* offset = frame ? frame->value("offset") : nullptr;
            const JSONValue* composite = frame ? frame->value("composite") : nullptr;
            const JSONValue* values = frame ? frame->value("values") : nullptr;
            keyframesOk = frame && number(offset, previous, 1) && magnitude(offset, 1) &&
                          easing(frame->value("easing")) && composite &&
                          (composite->isNull() || inSet(composite, composites)) && values && values->asObject() &&
                          values->asObject()->size() <= maxValues;
            // One bad keyframe refuses the whole record, whereas a bad property further down is
            // only left out.
            if (!keyframesOk) break;
            JSONObject accepted;
            for (const auto& [name, value] : values->asObject()->orderedEntries()) {
                if (!value->asString() || (value->asString()->size() > maxValueUnits &&
                                           utf16Length(*value->asString()) > maxValueUnits))
                    continue;
                if (!AnimationPatterns::isKeyframeProperty(*name) || AnimationPatterns::isAnimationProperty(*name) ||
                    std::find(reservedKeys.begin(), reservedKeys.end(), *name) != reservedKeys.end())
                    continue;
                // The lock keeps the oracle alive during the call. When it is gone, properties are
                // skipped and the keyframe goes out with empty values.
                auto oracle = oracle_.lock();
                if (!oracle) continue;
                // The text passed on is the oracle's answer and not the input. No answer, or an
                // empty one, drops the property.
                auto checked = oracle->cssProp(*name, *value->asString());
                if (checked && !checked->empty()) accepted.setValue(JSONValue::string(*checked), *name);
            }
            JSONObject output;
            put(output, "offset", offset);
            put(output, "easing", frame->value("easing"));
            put(output, "composite", composite);
            output.setValue(JSONValue::object(std::move(accepted)), "values");
            keyframes.push_back(JSONValue::object(std::move(output)));
            previous = *offset->asNumber();
        }
        if (!keyframesOk) {
            diag("protocol-violation", "rejected anim keyframes");
            removeLiveAnim(aid, out);
            continue;
        }

        // Only a new id meets the cap; an update of a live one passes even when the set is full.
        // The test follows the field and keyframe checks, so a refused record takes no place.
        if (!liveAnims_.count(aid) && static_cast<int64_t>(liveAnims_.size()) >= tables_.maxLiveAnims) {
            diag("animation-limit", "more than " + std::to_string(tables_.maxLiveAnims) + " live script animations");
            continue;
        }
        liveAnims_.insert(aid);
        JSONObject timingOut, record;
        // The timing object is rebuilt from these eight fields, all checked above, so none of them
        // is missing here.
        for (const char* key : {"duration", "delay", "endDelay", "iterations", "iterationStart", "direction", "fill",
                                "easing"})
            put(timingOut, key, t(key));
        record.setValue(*aidField, "aid");
        record.setValue(JSONValue::number(double(*target)), "target");
        record.setValue(JSONValue::array(std::move(keyframes)), "keyframes");
        record.setValue(JSONValue::object(std::move(timingOut)), "timing");
        put(record, "composite", r->value("composite"));
        put(record, "iterationComposite", r->value("iterationComposite"));
        put(record, "startTime", startTime);
        put(record, "holdTime", holdTime);
        put(record, "playbackRate", r->value("playbackRate"));
        out.push_back(JSONValue::object(std::move(record)));
    }
    return JSONValue::array(std::move(out));
}

}  // namespace bw
