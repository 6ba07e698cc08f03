#include "WidgetSandbox/protocol/SdkPolicyGates.h"

#include <algorithm>

#include "platform/RawTable.h"

namespace bw::SdkPolicy {

namespace {

constexpr RawTable<RequestVerdict, 9> kVerdicts{{
    {RequestVerdict::foreground, "foreground"},
    {RequestVerdict::background, "background"},
    {RequestVerdict::held, "held"},
    {RequestVerdict::granted, "granted"},
    {RequestVerdict::disabled, "disabled"},
    {RequestVerdict::busy, "busy"},
    {RequestVerdict::noWallet, "no-wallet"},
    {RequestVerdict::noActivation, "no-activation"},
    {RequestVerdict::rateLimited, "rate-limited"},
}};

constexpr RawTable<RequestError, 8> kErrors{{
    {RequestError::notAllowed, "NOT_ALLOWED"},
    {RequestError::busy, "BUSY"},
    {RequestError::rateLimited, "RATE_LIMITED"},
    {RequestError::timeout, "TIMEOUT"},
    {RequestError::failed, "FAILED"},
    {RequestError::invalidAnswer, "INVALID_ANSWER"},
    {RequestError::rejected, "REJECTED"},
    {RequestError::badRequest, "BAD_REQUEST"},
}};

constexpr RawTable<HapticDecision, 3> kHaptics{{
    {HapticDecision::play, "play"},
    {HapticDecision::drop, "drop"},
    {HapticDecision::report, "report"},
}};

}  // namespace

std::string_view rawValue(RequestVerdict verdict) { return rawText(kVerdicts, verdict); }
std::optional<RequestVerdict> requestVerdictFromRaw(std::string_view raw) { return fromRawText(kVerdicts, raw); }
std::string_view rawValue(RequestError error) { return rawText(kErrors, error); }
std::optional<RequestError> requestErrorFromRaw(std::string_view raw) { return fromRawText(kErrors, raw); }
std::string_view rawValue(HapticDecision decision) { return rawText(kHaptics, decision); }
std::optional<HapticDecision> hapticDecisionFromRaw(std::string_view raw) { return fromRawText(kHaptics, raw); }

std::optional<RequestError> requestRefusal(RequestVerdict verdict) {
    switch (verdict) {
    case RequestVerdict::foreground:
    case RequestVerdict::background:
    case RequestVerdict::held:
    case RequestVerdict::granted:
        return std::nullopt;
    case RequestVerdict::disabled:
    case RequestVerdict::noWallet:
    case RequestVerdict::noActivation:
        return RequestError::notAllowed;
    case RequestVerdict::busy:
        return RequestError::busy;
    case RequestVerdict::rateLimited:
        return RequestError::rateLimited;
    }
    return RequestError::notAllowed;
}

// MARK: - Request gate

void RequestGate::admitOnTap() {
    inFlight = true;
    granting = true;
    grantAt.reset();
}

RequestVerdict RequestGate::decide(double nowMs, bool gesture, bool visible, bool canQuery, bool backgroundQuery,
                                   bool withWallet, bool wallet) {
    if (!canQuery) return RequestVerdict::disabled;
    if (withWallet && !wallet) return RequestVerdict::noWallet;
    if (inFlight) return RequestVerdict::busy;
    if (gesture && visible) {
        admitOnTap();
        return RequestVerdict::foreground;
    }
    // A request for the wallet is never admitted without a tap.
    if (!backgroundQuery || withWallet) return RequestVerdict::noActivation;
    if (visible) {
        if (lastBackground && nowMs - *lastBackground < backgroundRequestIntervalMs)
            return RequestVerdict::rateLimited;
        lastBackground = nowMs;
        inFlight = true;
        return RequestVerdict::background;
    }
    inFlight = true;
    held = true;
    return RequestVerdict::held;
}

RequestVerdict RequestGate::decideWallet(double nowMs, WalletAsk ask) {
    if (!(ask.canQuery && ask.wallet)) return ask.canQuery ? RequestVerdict::noWallet : RequestVerdict::disabled;
    if (inFlight) return RequestVerdict::busy;
    if (ask.gesture) {
        if (!ask.visible) return RequestVerdict::noActivation;
        admitOnTap();
        return RequestVerdict::foreground;
    }
    if (!ask.visible || !grantAt || nowMs - *grantAt > walletGrantMs) return RequestVerdict::noActivation;
    inFlight = true;
    granting = true;
    grantAt.reset();
    return RequestVerdict::granted;
}

void RequestGate::finish(std::optional<double> answeredAtMs) {
    if (granting && answeredAtMs) grantAt = answeredAtMs;
    inFlight = false;
    held = false;
    granting = false;
}

bool RequestGate::show(double nowMs) {
    lastBackground.reset();
    if (!held) return false;
    held = false;
    lastBackground = nowMs;
    return true;
}

// MARK: - Haptic gate

void HapticGate::press(double nowMs) { down = nowMs; }

void HapticGate::release(double nowMs) {
    down.reset();
    lifted = nowMs;
}

bool HapticGate::seriesTest(double nowMs, bool touchAfterSeries) {
    if (!series) {
        series = nowMs;
        return true;
    }
    if (nowMs - *series < hapticSeriesMs) return true;
    if (touchAfterSeries || nowMs - *series >= hapticSeriesGapMs) {
        series = nowMs;
        return true;
    }
    return false;
}

HapticDecision HapticGate::decide(double nowMs, bool visible) {
    if (last) tokens = std::min(hapticBurst, tokens + std::max(nowMs - *last, 0.0) * hapticPerSecond / 1000);
    last = nowMs;

    bool eligible = false;
    bool released = !down.has_value() && lifted.has_value();
    if (down) {
        if (nowMs - *down <= hapticPressMaxMs) {
            eligible = visible;
        } else {
            // A press held too long counts as released at its limit.
            lifted = *down + hapticPressMaxMs;
            down.reset();
            released = true;
        }
    }
    if (!down && visible) {
        if (released) {
            if (nowMs - *lifted <= hapticTouchWindowMs)
                eligible = true;
            else
                eligible = seriesTest(nowMs, series && *lifted > *series);
        } else {
            eligible = seriesTest(nowMs, false);
        }
    }

    if (eligible && tokens >= 1) {
        tokens -= 1;
        return HapticDecision::play;
    }
    if (reported && nowMs - *reported < hapticReportMs) return HapticDecision::drop;
    reported = nowMs;
    return HapticDecision::report;
}

}  // namespace bw::SdkPolicy
