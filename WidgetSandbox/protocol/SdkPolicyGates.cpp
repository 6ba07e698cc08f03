#include "WidgetSandbox/protocol/SdkPolicyGates.h"

#include <algorithm>

#include "platform/RawTable.h"

namespace bw::SdkPolicy {

namespace {

constexpr RawTable<RequestVerdict, 9> kVerdicts{{
    {RequestVerdict::Foreground, "foreground"},
    {RequestVerdict::Background, "background"},
    {RequestVerdict::Held, "held"},
    {RequestVerdict::Granted, "granted"},
    {RequestVerdict::Disabled, "disabled"},
    {RequestVerdict::Busy, "busy"},
    {RequestVerdict::NoWallet, "no-wallet"},
    {RequestVerdict::NoActivation, "no-activation"},
    {RequestVerdict::RateLimited, "rate-limited"},
}};

constexpr RawTable<RequestError, 8> kErrors{{
    {RequestError::NotAllowed, "NOT_ALLOWED"},
    {RequestError::Busy, "BUSY"},
    {RequestError::RateLimited, "RATE_LIMITED"},
    {RequestError::Timeout, "TIMEOUT"},
    {RequestError::Failed, "FAILED"},
    {RequestError::InvalidAnswer, "INVALID_ANSWER"},
    {RequestError::Rejected, "REJECTED"},
    {RequestError::BadRequest, "BAD_REQUEST"},
}};

constexpr RawTable<HapticDecision, 3> kHaptics{{
    {HapticDecision::Play, "play"},
    {HapticDecision::Drop, "drop"},
    {HapticDecision::Report, "report"},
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
    case RequestVerdict::Foreground:
    case RequestVerdict::Background:
    case RequestVerdict::Held:
    case RequestVerdict::Granted:
        return std::nullopt;
    case RequestVerdict::Disabled:
    case RequestVerdict::NoWallet:
    case RequestVerdict::NoActivation:
        return RequestError::NotAllowed;
    case RequestVerdict::Busy:
        return RequestError::Busy;
    case RequestVerdict::RateLimited:
        return RequestError::RateLimited;
    }
    return RequestError::NotAllowed;
}

// MARK: - Request gate

void RequestGate::admitOnTap() {
    inFlight = true;
    granting = true;
    grantAt.reset();
}

RequestVerdict RequestGate::decide(double nowMs, bool gesture, bool visible, bool canQuery, bool backgroundQuery,
                                   bool withWallet, bool wallet) {
    if (!canQuery) return RequestVerdict::Disabled;
    if (withWallet && !wallet) return RequestVerdict::NoWallet;
    if (inFlight) return RequestVerdict::Busy;
    if (gesture && visible) {
        admitOnTap();
        return RequestVerdict::Foreground;
    }
    // A request for the wallet is never admitted without a tap.
    if (!backgroundQuery || withWallet) return RequestVerdict::NoActivation;
    if (visible) {
        if (lastBackground && nowMs - *lastBackground < backgroundRequestIntervalMs)
            return RequestVerdict::RateLimited;
        lastBackground = nowMs;
        inFlight = true;
        return RequestVerdict::Background;
    }
    inFlight = true;
    held = true;
    return RequestVerdict::Held;
}

RequestVerdict RequestGate::decideWallet(double nowMs, bool gesture, bool visible, bool canQuery, bool wallet) {
    if (!(canQuery && wallet)) return canQuery ? RequestVerdict::NoWallet : RequestVerdict::Disabled;
    if (inFlight) return RequestVerdict::Busy;
    if (gesture) {
        if (!visible) return RequestVerdict::NoActivation;
        admitOnTap();
        return RequestVerdict::Foreground;
    }
    if (!visible || !grantAt || nowMs - *grantAt > walletGrantMs) return RequestVerdict::NoActivation;
    inFlight = true;
    granting = true;
    grantAt.reset();
    return RequestVerdict::Granted;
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
        return HapticDecision::Play;
    }
    if (reported && nowMs - *reported < hapticReportMs) return HapticDecision::Drop;
    reported = nowMs;
    return HapticDecision::Report;
}

}  // namespace bw::SdkPolicy
