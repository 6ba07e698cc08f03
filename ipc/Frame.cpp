#include "ipc/Frame.h"

#include <cstring>
#include <optional>

#include "ipc/SealedMemfd.h"
#include "platform/Text.h"

namespace bw::ipc {

namespace {

constexpr uint8_t magic[4] = {'B', 'W', 'I', '1'};
constexpr size_t headerBytes = 16;

enum Tag : uint8_t {
    tagNull = 0,
    tagBool = 1,
    tagInt64 = 2,
    tagDouble = 3,
    tagText = 4,
    tagData = 5,
    tagTextOutOfLine = 6,
    tagDataOutOfLine = 7,
    tagFile = 8,
};

class Writer {
public:
    std::vector<uint8_t> out;
    void u8(uint8_t v) { out.push_back(v); }
    void le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
    }
    void raw(const void* p, size_t n) {
        auto b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
};

class Reader {
public:
    Reader(std::span<const uint8_t> b) : b_(b) {}
    size_t left() const { return b_.size() - pos_; }
    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = b_[pos_++];
        return true;
    }
    bool le(uint64_t& v, int n) {
        if (left() < size_t(n)) return false;
        v = 0;
        for (int i = 0; i < n; ++i) v |= uint64_t(b_[pos_ + i]) << (8 * i);
        pos_ += n;
        return true;
    }
    const uint8_t* take(size_t n) {
        if (left() < n) return nullptr;
        auto p = b_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

bool kindHasSelector(FrameKind k) { return k == FrameKind::message; }
bool kindHasCallId(FrameKind k) { return k == FrameKind::reply || k == FrameKind::noReply; }

}  // namespace

Expected<EncodedFrame, FrameError> encodeFrame(const Frame& frame) {
    if (frame.selector.size() > FrameLimits::maxSelectorBytes) return unexpected(FrameError::badSelector);
    if (frame.values.size() > FrameLimits::maxValues) return unexpected(FrameError::tooManyValues);
    // The receiver caps the out-of-line bytes of a frame; refuse before copying anything.
    uint64_t outOfLineTotal = 0;
    for (const IpcValue& v : frame.values) {
        size_t n = v.asText() ? v.asText()->size() : v.asData() ? v.asData()->size() : 0;
        if (n > FrameLimits::inlineBytes) outOfLineTotal += n;
    }
    if (outOfLineTotal > FrameLimits::maxOutOfLineBytes) return unexpected(FrameError::tooLarge);
    outOfLineTotal = 0;
    EncodedFrame encoded;
    Writer w;
    w.raw(magic, 4);
    w.u8(uint8_t(frame.kind));
    w.u8(0);
    w.le(frame.selector.size(), 2);
    w.le(frame.callId, 8);
    w.raw(frame.selector.data(), frame.selector.size());
    w.le(frame.values.size(), 2);

    // Whatever does not fit the datagram's budget goes out of line, whatever its size.
    size_t budget = FrameLimits::maxFrameBytes - w.out.size() - frame.values.size() * 16;
    auto addFd = [&](int fd) -> bool {
        if (encoded.fds.size() >= FrameLimits::maxFds) return false;
        w.u8(uint8_t(encoded.fds.size()));
        encoded.fds.push_back(fd);
        return true;
    };
    auto bytesValue = [&](const uint8_t* p, size_t n, Tag inlineTag, Tag outTag) -> std::optional<FrameError> {
        if (n <= FrameLimits::inlineBytes && n <= budget) {
            budget -= n;
            w.u8(inlineTag);
            w.le(n, 4);
            w.raw(p, n);
            return std::nullopt;
        }
        outOfLineTotal += n;
        if (outOfLineTotal > FrameLimits::maxOutOfLineBytes) return FrameError::tooLarge;
        UniqueFd memfd = makeSealedMemfd(p, n);
        if (!memfd) return FrameError::systemFailure;
        w.u8(outTag);
        w.le(n, 8);
        if (!addFd(memfd.get())) return FrameError::badFdIndex;
        encoded.memfds.push_back(std::move(memfd));
        return std::nullopt;
    };

    for (const IpcValue& v : frame.values) {
        switch (v.kind()) {
        case ValueKind::null: w.u8(tagNull); break;
        case ValueKind::boolean: w.u8(tagBool); w.u8(*v.asBool() ? 1 : 0); break;
        case ValueKind::int64: w.u8(tagInt64); w.le(uint64_t(*v.asInt64()), 8); break;
        case ValueKind::real: {
            uint64_t bits;
            std::memcpy(&bits, v.asReal(), 8);
            w.u8(tagDouble);
            w.le(bits, 8);
            break;
        }
        case ValueKind::text: {
            const std::string& t = *v.asText();
            if (!isValidUTF8(t)) return unexpected(FrameError::badUtf8);
            if (auto e = bytesValue(reinterpret_cast<const uint8_t*>(t.data()), t.size(), tagText,
                                    tagTextOutOfLine))
                return unexpected(*e);
            break;
        }
        case ValueKind::data: {
            const Blob& d = *v.asData();
            if (auto e = bytesValue(d.data(), d.size(), tagData, tagDataOutOfLine)) return unexpected(*e);
            break;
        }
        case ValueKind::file: {
            int fd = v.asFile()->fd();
            if (fd < 0) return unexpected(FrameError::badFdIndex);
            w.u8(tagFile);
            if (!addFd(fd)) return unexpected(FrameError::badFdIndex);
            break;
        }
        }
    }
    if (w.out.size() > FrameLimits::maxFrameBytes) return unexpected(FrameError::tooLarge);
    encoded.bytes = std::move(w.out);
    return encoded;
}

Expected<Frame, FrameError> decodeFrame(std::span<const uint8_t> bytes, std::vector<UniqueFd> fds) {
    if (bytes.size() > FrameLimits::maxFrameBytes) return unexpected(FrameError::tooLarge);
    if (fds.size() > FrameLimits::maxFds) return unexpected(FrameError::badFdIndex);
    Reader r(bytes);
    if (r.left() < headerBytes) return unexpected(FrameError::truncated);
    if (std::memcmp(r.take(4), magic, 4) != 0) return unexpected(FrameError::badMagic);
    uint8_t kindByte = 0, reserved = 0;
    uint64_t selectorLength = 0, callId = 0;
    r.u8(kindByte);
    r.u8(reserved);
    r.le(selectorLength, 2);
    r.le(callId, 8);
    if (kindByte < uint8_t(FrameKind::message) || kindByte > uint8_t(FrameKind::newConnection))
        return unexpected(FrameError::badKind);
    Frame frame;
    frame.kind = FrameKind(kindByte);
    frame.callId = callId;
    if (reserved != 0) return unexpected(FrameError::badHeader);
    if (kindHasCallId(frame.kind) && callId == 0) return unexpected(FrameError::badHeader);
    if (!kindHasCallId(frame.kind) && frame.kind != FrameKind::message && callId != 0)
        return unexpected(FrameError::badHeader);
    if (kindHasSelector(frame.kind) != (selectorLength > 0)) return unexpected(FrameError::badSelector);
    if (selectorLength > FrameLimits::maxSelectorBytes) return unexpected(FrameError::badSelector);
    const uint8_t* sel = r.take(selectorLength);
    if (!sel) return unexpected(FrameError::truncated);
    if (!isValidUTF8({reinterpret_cast<const char*>(sel), selectorLength})) return unexpected(FrameError::badUtf8);
    frame.selector.assign(reinterpret_cast<const char*>(sel), selectorLength);

    uint64_t count = 0;
    if (!r.le(count, 2)) return unexpected(FrameError::truncated);
    if (count > FrameLimits::maxValues) return unexpected(FrameError::tooManyValues);
    // Each value needs at least its tag byte.
    if (count > r.left()) return unexpected(FrameError::truncated);
    frame.values.reserve(count);

    std::vector<bool> used(fds.size(), false);
    uint64_t outOfLineTotal = 0;
    auto takeFd = [&](int& index) -> bool {
        uint8_t i = 0;
        if (!r.u8(i) || i >= fds.size() || used[i]) return false;
        used[i] = true;
        index = i;
        return true;
    };

    for (uint64_t n = 0; n < count; ++n) {
        uint8_t tag = 0;
        if (!r.u8(tag)) return unexpected(FrameError::truncated);
        switch (tag) {
        case tagNull: frame.values.emplace_back(); break;
        case tagBool: {
            uint8_t b = 0;
            if (!r.u8(b)) return unexpected(FrameError::truncated);
            if (b > 1) return unexpected(FrameError::badBoolean);
            frame.values.emplace_back(b == 1);
            break;
        }
        case tagInt64: {
            uint64_t v = 0;
            if (!r.le(v, 8)) return unexpected(FrameError::truncated);
            frame.values.emplace_back(int64_t(v));
            break;
        }
        case tagDouble: {
            uint64_t bits = 0;
            if (!r.le(bits, 8)) return unexpected(FrameError::truncated);
            double d;
            std::memcpy(&d, &bits, 8);
            frame.values.emplace_back(d);
            break;
        }
        case tagText:
        case tagData: {
            uint64_t len = 0;
            if (!r.le(len, 4)) return unexpected(FrameError::truncated);
            const uint8_t* p = r.take(len);  // bounded by the datagram, checked before any copy
            if (!p) return unexpected(FrameError::truncated);
            if (tag == tagText) {
                if (!isValidUTF8({reinterpret_cast<const char*>(p), len})) return unexpected(FrameError::badUtf8);
                frame.values.emplace_back(std::string(reinterpret_cast<const char*>(p), len));
            } else {
                frame.values.emplace_back(Blob(std::vector<uint8_t>(p, p + len)));
            }
            break;
        }
        case tagTextOutOfLine:
        case tagDataOutOfLine: {
            uint64_t len = 0;
            int index = 0;
            if (!r.le(len, 8)) return unexpected(FrameError::truncated);
            if (len > FrameLimits::maxOutOfLineBytes || outOfLineTotal + len > FrameLimits::maxOutOfLineBytes)
                return unexpected(FrameError::tooLarge);
            outOfLineTotal += len;
            if (!takeFd(index)) return unexpected(FrameError::badFdIndex);
            auto mapped = mapSealedMemfd(fds[index].get(), len, FrameLimits::maxOutOfLineBytes);
            fds[index].reset();
            if (!mapped) return unexpected(FrameError::badMemfd);
            if (tag == tagTextOutOfLine) {
                if (!isValidUTF8(mapped->view())) return unexpected(FrameError::badUtf8);
                frame.values.emplace_back(std::string(mapped->view()));
            } else {
                frame.values.emplace_back(std::move(*mapped));
            }
            break;
        }
        case tagFile: {
            int index = 0;
            if (!takeFd(index)) return unexpected(FrameError::badFdIndex);
            frame.values.emplace_back(FileHandle(std::move(fds[index])));
            break;
        }
        default: return unexpected(FrameError::badTag);
        }
    }
    if (r.left() != 0) return unexpected(FrameError::trailingBytes);
    for (bool u : used)
        if (!u) return unexpected(FrameError::unusedFd);
    return frame;
}

}  // namespace bw::ipc
