/*
 * Turns a Frame into the bytes and descriptor list of one datagram, and such a datagram back into
 * a Frame. Both directions share the header size or magic and the tags below. The encoder writes
 * values in order, moves large ones into sealed memfds and puts only a descriptor's index into the
 * bytes, so bytes and descriptors must be sent together. The decoder walks the same layout, claims
 * each descriptor by its index and returns at the first error. File descriptors are only borrowed
 * while encoding, so the source Frame must outlive the send.
 */
#include "ipc/Frame.h"

#include <cstring>
#include <optional>

#include "ipc/SealedMemfd.h"
#include "platform/ByteReader.h"
#include "platform/Text.h"

namespace bw::ipc {

namespace {

constexpr uint8_t magic[4] = {'B', 'W', 'I', '1'};
// Magic 4, kind 1, reserved 1, selector length 2 and call id 8 make 16. The value count comes
// after the selector and gets its own check.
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

bool kindHasSelector(FrameKind k) { return k == FrameKind::message; }
// A message is not listed because both values are legal for it: zero wants no reply, anything else
// names the call to answer.
bool kindHasCallId(FrameKind k) { return k == FrameKind::reply || k == FrameKind::noReply; }

}  // namespace

Expected<EncodedFrame, FrameError> encodeFrame(const Frame& frame) {
    if (frame.selector.size() > FrameLimits::maxSelectorBytes) return unexpected(FrameError::badSelector);
    if (frame.values.size() > FrameLimits::maxValues) return unexpected(FrameError::tooManyValues);
    // The receiver caps the out-of-line bytes of a frame; refuse before copying anything.
    uint64_t outOfLineTotal = 0;
    // Counts only values that are certain to leave the datagram: 16384 bytes adds nothing here,
    // 16385 adds all of them. Smaller values that spill for lack of budget are caught later, in
    // bytesValue.
    for (const IpcValue& v : frame.values) {
        size_t n = v.asText() ? v.asText()->size() : v.asData() ? v.asData()->size() : 0;
        if (n > FrameLimits::inlineBytes) outOfLineTotal += n;
    }
    if (outOfLineTotal > FrameLimits::maxOutOfLineBytes) return unexpected(FrameError::tooLarge);
    // Starts again from zero because bytesValue adds each value as its memfd is made; keeping the
    // first sum would count large values twice.
    outOfLineTotal = 0;
    EncodedFrame encoded;
    ByteWriter w;
    w.append(magic);
    w.u8(uint8_t(frame.kind));
    w.u8(0);
    w.u16(uint16_t(frame.selector.size()));
    w.u64(frame.callId);
    w.append(frame.selector);
    w.u16(uint16_t(frame.values.size()));

    // Whatever does not fit the datagram's budget goes out of line, whatever its size.
    size_t budget = FrameLimits::maxFrameBytes - w.size() - frame.values.size() * 16;
    // The index is written before the push, so it equals the position the descriptor is about to
    // take in `fds`.
    auto addFd = [&](int fd) -> bool {
        if (encoded.fds.size() >= FrameLimits::maxFds) return false;
        w.u8(uint8_t(encoded.fds.size()));
        encoded.fds.push_back(fd);
        return true;
    };
    auto bytesValue = [&](const uint8_t* p, size_t n, Tag inlineTag, Tag outTag) -> std::optional<FrameError> {
        // The budget has already set aside 16 bytes per value for tags and lengths, of which the
        // largest need is 10. With a 10-byte selector and five texts of 16384 bytes it starts at
        // 65536 - 28 - 80 = 65428; three texts leave 16276, so the fourth and fifth go out of line
        // although they are within inlineBytes. Even with the longest selector and 64 values it
        // starts at 64239, so the unsigned subtraction cannot wrap.
        if (n <= FrameLimits::inlineBytes && n <= budget) {
            budget -= n;
            w.u8(inlineTag);
            w.u32(uint32_t(n));
            w.append({p, n});
            return std::nullopt;
        }
        outOfLineTotal += n;
        if (outOfLineTotal > FrameLimits::maxOutOfLineBytes) return FrameError::tooLarge;
        UniqueFd memfd = makeSealedMemfd(p, n);
        if (!memfd) return FrameError::systemFailure;
        w.u8(outTag);
        w.u64(n);
        if (!addFd(memfd.get())) return FrameError::badFdIndex;
        // `fds` holds the bare number and `memfds` the ownership, so the EncodedFrame must live
        // until its datagram has been sent.
        encoded.memfds.push_back(std::move(memfd));
        return std::nullopt;
    };

    for (const IpcValue& v : frame.values) {
        switch (v.kind()) {
        case ValueKind::null: w.u8(tagNull); break;
        case ValueKind::boolean: w.u8(tagBool); w.u8(*v.asBool() ? 1 : 0); break;
        case ValueKind::int64: w.u8(tagInt64); w.i64(*v.asInt64()); break;
        case ValueKind::real: w.u8(tagDouble); w.f64(*v.asReal()); break;
        case ValueKind::text: {
            const std::string& t = *v.asText();
            // The decoder refuses a whole frame for one bad text, so the error is reported here,
            // where the sender can still see it.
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
    if (w.size() > FrameLimits::maxFrameBytes) return unexpected(FrameError::tooLarge);
    encoded.bytes = std::move(w).take();
    encoded.outOfLineBytes = outOfLineTotal;
    return encoded;
}

// A descriptor leaves `fds` by moving into a file value or by being reset after its memfd is
// mapped. Whatever remains on an early return goes with the vector.
Expected<Frame, FrameError> decodeFrame(std::span<const uint8_t> bytes, std::vector<UniqueFd> fds) {
    if (bytes.size() > FrameLimits::maxFrameBytes) return unexpected(FrameError::tooLarge);
    if (fds.size() > FrameLimits::maxFds) return unexpected(FrameError::badFdIndex);
    ByteReader r(bytes);
    // This one check is what allows the unchecked dereferences below: they read exactly these 16
    // bytes.
    if (r.remaining() < headerBytes) return unexpected(FrameError::truncated);
    if (std::memcmp(r.take(4)->data(), magic, 4) != 0) return unexpected(FrameError::badMagic);
    const uint8_t kindByte = *r.u8(), reserved = *r.u8();
    const uint16_t selectorLength = *r.u16();
    const uint64_t callId = *r.u64();
    // Must precede the cast to FrameKind. The range test relies on the kinds being numbered
    // without gaps; a new last kind has to replace newConnection here.
    if (kindByte < uint8_t(FrameKind::message) || kindByte > uint8_t(FrameKind::newConnection))
        return unexpected(FrameError::badKind);
    Frame frame;
    frame.kind = FrameKind(kindByte);
    frame.callId = callId;
    if (reserved != 0) return unexpected(FrameError::badHeader);
    if (kindHasCallId(frame.kind) && callId == 0) return unexpected(FrameError::badHeader);
    // Goodbye and newConnection must carry call id zero; a message passes with either.
    if (!kindHasCallId(frame.kind) && frame.kind != FrameKind::message && callId != 0)
        return unexpected(FrameError::badHeader);
    // Refuses both mismatches: a message without a selector, and any other kind that has one.
    if (kindHasSelector(frame.kind) != (selectorLength > 0)) return unexpected(FrameError::badSelector);
    if (selectorLength > FrameLimits::maxSelectorBytes) return unexpected(FrameError::badSelector);
    const auto selector = r.takeText(selectorLength);
    if (!selector) return unexpected(FrameError::truncated);
    if (!isValidUTF8(*selector)) return unexpected(FrameError::badUtf8);
    frame.selector.assign(*selector);

    const auto count = r.u16();
    if (!count) return unexpected(FrameError::truncated);
    if (*count > FrameLimits::maxValues) return unexpected(FrameError::tooManyValues);
    // Each value needs at least its tag byte.
    if (*count > r.remaining()) return unexpected(FrameError::truncated);
    frame.values.reserve(*count);

    std::vector<bool> used(fds.size(), false);
    uint64_t outOfLineTotal = 0;
    // The order of the tests matters: the range check guards the lookup in `used`. Marking the
    // index makes a second value that names the same descriptor fail.
    auto takeFd = [&](int& index) -> bool {
        const auto i = r.u8();
        if (!i || *i >= fds.size() || used[*i]) return false;
        used[*i] = true;
        index = *i;
        return true;
    };

    for (uint16_t n = 0; n < *count; ++n) {
        const auto tag = r.u8();
        if (!tag) return unexpected(FrameError::truncated);
        switch (*tag) {
        case tagNull: frame.values.emplace_back(); break;
        case tagBool: {
            const auto b = r.u8();
            if (!b) return unexpected(FrameError::truncated);
            if (*b > 1) return unexpected(FrameError::badBoolean);
            frame.values.emplace_back(*b == 1);
            break;
        }
        case tagInt64: {
            const auto v = r.i64();
            if (!v) return unexpected(FrameError::truncated);
            frame.values.emplace_back(*v);
            break;
        }
        case tagDouble: {
            const auto d = r.f64();
            if (!d) return unexpected(FrameError::truncated);
            frame.values.emplace_back(*d);
            break;
        }
        case tagText:
        case tagData: {
            const auto len = r.u32();
            if (!len) return unexpected(FrameError::truncated);
            const auto p = r.take(*len);  // bounded by the datagram, checked before any copy
            if (!p) return unexpected(FrameError::truncated);
            if (*tag == tagText) {
                const std::string_view text(reinterpret_cast<const char*>(p->data()), p->size());
                if (!isValidUTF8(text)) return unexpected(FrameError::badUtf8);
                frame.values.emplace_back(std::string(text));
            } else {
                frame.values.emplace_back(Blob(std::vector<uint8_t>(p->begin(), p->end())));
            }
            break;
        }
        case tagTextOutOfLine:
        case tagDataOutOfLine: {
            const auto length = r.u64();
            int index = 0;
            if (!length) return unexpected(FrameError::truncated);
            const uint64_t len = *length;
            // The first test keeps the sum from wrapping, since both terms are then at most 1 GiB.
            // Values of 700 MiB and 400 MiB pass one by one, but the second is refused because
            // together they exceed 1024 MiB.
            if (len > FrameLimits::maxOutOfLineBytes || outOfLineTotal + len > FrameLimits::maxOutOfLineBytes)
                return unexpected(FrameError::tooLarge);
            outOfLineTotal += len;
            if (!takeFd(index)) return unexpected(FrameError::badFdIndex);
            auto mapped = mapSealedMemfd(fds[index].get(), len, FrameLimits::maxOutOfLineBytes);
            // The mapping is used below without the descriptor, so that is given up at once. Its
            // `used` mark stays, and no later value can claim the emptied slot.
            fds[index].reset();
            if (!mapped) return unexpected(FrameError::badMemfd);
            if (*tag == tagTextOutOfLine) {
                if (!isValidUTF8(mapped->view())) return unexpected(FrameError::badUtf8);
                frame.values.emplace_back(std::string(mapped->view()));
            } else {
                // Data keeps the mapping itself, while text above is copied into a string.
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
    // The values must account for the whole datagram: neither a leftover byte nor an unclaimed
    // descriptor is tolerated.
    if (!r.atEnd()) return unexpected(FrameError::trailingBytes);
    for (bool u : used)
        if (!u) return unexpected(FrameError::unusedFd);
    return frame;
}

}  // namespace bw::ipc
