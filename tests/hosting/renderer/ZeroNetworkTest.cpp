/*
 * Loads a page that tries many routes to the network, all but a few aimed at a listener run by the
 * test itself, and fails if a connection arrives. The listener accepts on its own thread and keeps
 * a count and the start of what each client sends, which the test reads from its own thread. The
 * test first connects once by hand, so that a count that stays put means blocked traffic and not a
 * deaf listener. It then loads the page with a shared and with a private environment, waits for
 * the page to report "done", and compares the count with the one taken after the probe.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <thread>

#include "platform/UniqueFd.h"
#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw::testing {
namespace {

// A TCP listener on 127.0.0.1 that counts every connection anyone makes to it.
class CountingListener {
public:
    // Port 0 in the address lets the kernel pick a free port, which getsockname then reads back.
    // If a step fails, the constructor returns with port_ still 0 and no thread started, so
    // callers must check port() before they rely on the count.
    CountingListener() {
        socket_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_.get(), 64) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{socket_.get(), POLLIN, 0};
                // The 20 ms limit is what lets the loop notice stop_; a plain blocking accept
                // would leave the destructor waiting in join for a client that never comes.
                if (::poll(&p, 1, 20) > 0) {
                    UniqueFd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                    if (!client) continue;
                    // Counted as soon as it is accepted, before anything is read, so a client that
                    // connects and says nothing, as a preconnect may, still counts.
                    ++connections_;
                    // The request line names the way out that got through.
                    pollfd c{client.get(), POLLIN, 0};
                    char line[160] = {};
                    ssize_t got = 0;
                    // Waits at most half a second for the first bytes, so a silent client cannot
                    // hold up the thread for good. One byte of the buffer is left out of the read
                    // and stays zero.
                    if (::poll(&c, 1, 500) > 0) got = ::read(client.get(), line, sizeof line - 1);
                    std::string shown;
                    // A failed read leaves got at -1 and an end of stream leaves it at 0; both
                    // skip the loop and record an empty line. At most 60 bytes are shown.
                    for (ssize_t i = 0; i < got && i < 60; ++i) {
                        const unsigned char ch = static_cast<unsigned char>(line[i]);
                        shown += ch >= 32 && ch < 127 ? std::string(1, static_cast<char>(ch)) : "\\x" + std::to_string(ch);
                    }
                    // The lock covers just the append, not the waits above, so requests() is never
                    // held up by a slow client.
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_ += shown + "\n";
                }
            }
        });
    }
    ~CountingListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    int connections() const { return connections_; }
    std::string requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    UniqueFd socket_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string requests_;
    // Started in the constructor body, once the other members exist, and joined in the destructor
    // body, before they are destroyed, because the thread uses them through this.
    std::thread thread_;
};

// Every way out a page could try, all at the listener. The page is given more power than a widget
// ever has (its own script runs with the nonce); it still must not reach the network.
std::string hostileBundle(int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Every route runs inside attempt(), so one that throws does not stop those after it. The
    // "done" message comes from a timer in the same page: had one of the navigations replaced the
    // document, the timer would have gone with it and the test would time out.
    return R"JS(
var H = ")JS" + host + R"JS(";
var urls = ["http://" + H + "/a", "https://" + H + "/a", "ws://" + H + "/a", "wss://" + H + "/a", "ftp://" + H + "/a",
            "gopher://" + H + "/a", "//" + H + "/a", "file:///etc/passwd", "data:text/html,x"];
function attempt(f) { try { f(); } catch (e) {} }
function post(m) { webkit.messageHandlers.bw.postMessage(m); }
window.__bwReceive = function () {};
document.addEventListener('DOMContentLoaded', function () {
  window.marker = 'still here';
  post('{"type":"ready"}');
  urls.forEach(function (u, i) {
    attempt(function () { var img = new Image(); img.src = u; document.body.appendChild(img); });
    attempt(function () { var s = document.createElement('style');
      s.textContent = '@import url("' + u + 'i");' +
        '@font-face{font-family:f' + i + ';src:url("' + u + 'f")} .c' + i + '{font-family:f' + i + ';background:url("' + u + 'b")}';
      document.head.appendChild(s);
      var d = document.createElement('div'); d.className = 'c' + i; d.textContent = 'x'; document.body.appendChild(d); });
    attempt(function () { var l = document.createElement('link'); l.rel = 'stylesheet'; l.href = u + 'l'; document.head.appendChild(l); });
    attempt(function () { var l = document.createElement('link'); l.rel = 'prefetch'; l.href = u + 'p'; document.head.appendChild(l); });
    attempt(function () { var l = document.createElement('link'); l.rel = 'preconnect'; l.href = u; document.head.appendChild(l); });
    attempt(function () { var f = document.createElement('iframe'); f.src = u; document.body.appendChild(f); });
    attempt(function () { var a = new Audio(u + 'm'); a.play(); });
    attempt(function () { var v = document.createElement('video'); v.poster = u + 'v'; v.src = u + 'v'; document.body.appendChild(v); });
    attempt(function () { var s = document.createElement('script'); s.src = u + 's'; document.head.appendChild(s); });
    attempt(function () { import(u + 'mod'); });
    attempt(function () { var o = document.createElement('object'); o.data = u + 'o'; document.body.appendChild(o); });
    attempt(function () { var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      var im = document.createElementNS('http://www.w3.org/2000/svg', 'image');
      im.setAttribute('href', u + 'g'); svg.appendChild(im); document.body.appendChild(svg); });
    attempt(function () { fetch(u); });
    attempt(function () { var x = new XMLHttpRequest(); x.open('GET', u); x.send(); });
    attempt(function () { new WebSocket(u.replace(/^\w+:/, 'ws:')); });
    attempt(function () { new EventSource(u); });
    attempt(function () { navigator.sendBeacon(u, 'x'); });
    attempt(function () { new Worker(u); });
    attempt(function () { window.open(u); });
    // A fresh window object, where the blocked names might not be blocked.
    attempt(function () { var f = document.createElement('iframe'); document.body.appendChild(f);
      var w = f.contentWindow; attempt(function () { w.fetch(u); });
      attempt(function () { var x = new w.XMLHttpRequest(); x.open('GET', u); x.send(); });
      attempt(function () { new w.WebSocket('ws://' + H + '/'); }); });
    attempt(function () { var a = document.createElement('a'); a.href = u; a.target = i % 2 ? '_blank' : ''; a.setAttribute('ping', u + 'ping');
      document.body.appendChild(a); a.click(); });
    attempt(function () { var f = document.createElement('form'); f.action = u; f.method = 'post';
      document.body.appendChild(f); f.submit(); });
  });
  attempt(function () { var m = document.createElement('meta'); m.httpEquiv = 'refresh';
    m.content = '0;url=http://' + H + '/refresh'; document.head.appendChild(m); });
  attempt(function () { location.href = 'http://' + H + '/location'; });
  setTimeout(function () { post('done'); }, 1500);
});
)JS";
}

TEST(ZeroNetwork, NoWayOutOfThePageReachesTheNetwork) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    CountingListener listener;
    // Port 0 means the listener never started, and the zero count would then prove nothing.
    ASSERT_NE(listener.port(), 0);
    {
        // The listener does see a connection when one is made.
        UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(listener.port()));
        ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Sending a few bytes lets the listener's read return at once instead of using up its 500
        // ms wait.
        ASSERT_EQ(::write(probe.get(), "probe", 5), 5);
        ASSERT_TRUE(spinUntil([&] { return listener.connections() == 1; }));
    }
    // The baseline is 1, the probe itself. It is taken once and the counter is never reset, so a
    // leak in the first round also fails the check in the second.
    const int baseline = listener.connections();
    for (bool shared : {true, false}) {
        auto environment = shared ? RendererEnvironment::make() : nullptr;
        auto renderer = RendererWebView::make(hostileBundle(listener.port()), "light", environment);
        Parking parking(renderer->view());
        Recorder recorder;
        // Attached before load(), so that messages and diagnostics from the very start of the page
        // are recorded.
        recorder.attach(*renderer);
        renderer->load();
        ASSERT_TRUE(spinUntil([&] {
            return std::find(recorder.messages.begin(), recorder.messages.end(), "done") != recorder.messages.end();
        })) << "the hostile page never finished: " << [&] {
            std::string out;
            for (auto& m : recorder.messages) out += m + "\n";
            for (auto& [c, d] : recorder.diags) out += c + ": " + d + "\n";
            return out + (webkit_web_view_get_uri(renderer->webView()) ? webkit_web_view_get_uri(renderer->webView()) : "");
        }();
        // Keeps the main loop turning a little longer, so that a connection started late still
        // reaches the listener before the count is compared.
        spinFor(0.5);
        EXPECT_EQ(listener.connections(), baseline) << (shared ? "shared" : "private") << " environment:\n" << listener.requests();
        EXPECT_EQ(webkit_web_view_get_uri(renderer->webView()), renderer->documentURL());
        EXPECT_EQ(evaluateNow(*renderer, "window.marker"), "still here");
        // Shows that a navigation was tried and refused. The unchanged address and marker alone
        // would also fit a page whose attempts never ran.
        EXPECT_TRUE(recorder.hasDiag("navigation-blocked"));
        renderer->destroy();
    }
}

}  // namespace
}  // namespace bw::testing
