// The two per-engine state machines of the SDK: the request gate (requests and wallet calls) and
// the haptic gate. Plain values without a clock: every operation takes the caller's monotonic
// time in milliseconds.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace bw::SdkPolicy {

inline constexpr double backgroundRequestIntervalMs = 5000;
inline constexpr double walletGrantMs = 10000;
inline constexpr double hapticBurst = 5;
inline constexpr double hapticPerSecond = 10;
inline constexpr double hapticReportMs = 1000;
inline constexpr double hapticTouchWindowMs = 5000;
inline constexpr double hapticSeriesMs = 1000;
inline constexpr double hapticSeriesGapMs = 10000;
inline constexpr double hapticPressMaxMs = 30000;

enum class RequestVerdict { foreground, background, held, granted, disabled, busy, noWallet, noActivation, rateLimited };
std::string_view rawValue(RequestVerdict verdict);
std::optional<RequestVerdict> requestVerdictFromRaw(std::string_view raw);

// The error codes a widget's script receives for a failed request or wallet call.
enum class RequestError { notAllowed, busy, rateLimited, timeout, failed, invalidAnswer, rejected, badRequest };
inline constexpr std::array<RequestError, 8> allRequestErrors{
    RequestError::notAllowed, RequestError::busy,   RequestError::rateLimited, RequestError::timeout,
    RequestError::failed,     RequestError::invalidAnswer, RequestError::rejected, RequestError::badRequest};
std::string_view rawValue(RequestError error);
std::optional<RequestError> requestErrorFromRaw(std::string_view raw);

// The error of a refusing verdict; nothing for an admitting one.
std::optional<RequestError> requestRefusal(RequestVerdict verdict);

enum class HapticDecision { play, drop, report };
std::string_view rawValue(HapticDecision decision);
std::optional<HapticDecision> hapticDecisionFromRaw(std::string_view raw);

// What a wallet call is decided on, besides the time.
struct WalletAsk {
    bool gesture = false;   // a tap activated the widget
    bool visible = false;   // the widget is on screen
    bool canQuery = false;  // the widget's context allows requests
    bool wallet = false;    // the context has a wallet

    bool operator==(const WalletAsk&) const = default;
};

struct RequestGate {
    bool inFlight = false;
    bool held = false;
    std::optional<double> lastBackground;
    bool granting = false;
    std::optional<double> grantAt;

    bool busy() const { return inFlight; }

    RequestVerdict decide(double nowMs, bool gesture, bool visible, bool canQuery, bool backgroundQuery,
                          bool withWallet, bool wallet);
    RequestVerdict decideWallet(double nowMs, WalletAsk ask);
    // answeredAtMs: the time of a successful answer, or none for any other ending.
    void finish(std::optional<double> answeredAtMs);
    // True when a held request is released; the caller then sends it.
    bool show(double nowMs);

    bool operator==(const RequestGate&) const = default;

private:
    void admitOnTap();
};

struct HapticGate {
    double tokens = hapticBurst;
    std::optional<double> last;
    std::optional<double> reported;
    std::optional<double> down;
    std::optional<double> lifted;
    std::optional<double> series;

    void press(double nowMs);
    void release(double nowMs);
    HapticDecision decide(double nowMs, bool visible);

    bool operator==(const HapticGate&) const = default;

private:
    bool seriesTest(double nowMs, bool touchAfterSeries);
};

}  // namespace bw::SdkPolicy
