// Frame encoding and the hostile-peer checks of its decoder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ipc/Frame.h"
#include "ipc/SealedMemfd.h"

namespace bw::ipc {
namespace {

// Checks the frame codec from both sides: values survive encoding and decoding, and damaged input
// is refused with one specific error. Most tests start from a frame that encodeFrame made, then
// either decode it again or change bytes by hand at known offsets. Descriptors travel beside the
// bytes, so the helpers duplicate them for the decoder, which takes ownership of what it is given.
// The cases expect exact error codes, which also pins down the order in which the decoder makes
// some of its checks.
std::vector<UniqueFd> duplicates(const std::vector<int>& fds) {
    std::vector<UniqueFd> out;
    for (int fd : fds) out.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    return out;
}

// An encoding error is passed on as the result, so a caller cannot tell from the error alone which
// half failed.
Expected<Frame, FrameError> roundTrip(const Frame& frame) {
    auto encoded = encodeFrame(frame);
    if (!encoded) return unexpected(encoded.error());
    return decodeFrame(encoded->bytes, duplicates(encoded->fds));
}

// Serves frames that are then edited byte by byte, so it insists that no value was moved out into
// a descriptor.
std::vector<uint8_t> bytesOf(const Frame& frame) {
    auto encoded = encodeFrame(frame);
    EXPECT_TRUE(encoded.hasValue());
    EXPECT_TRUE(encoded->fds.empty());
    return encoded->bytes;
}

Frame message(std::vector<IpcValue> values) {
    Frame f;
    f.selector = "sel:";
    f.values = std::move(values);
    return f;
}

TEST(IpcFrame, EveryKindRoundTrips) {
    double nanPayload;
    uint64_t bits = 0x7FF8000000C0FFEEull;
    // Copying the bits keeps the payload of this NaN. A plain == on doubles is false for NaN, so
    // the comparison below needs IpcValue to compare in some other way.
    std::memcpy(&nanPayload, &bits, 8);
    UniqueFd file(::memfd_create("f", MFD_CLOEXEC));
    std::string longText(20000, 'x');
    // A character of three bytes at the very end makes 20003 bytes in total and would show a text
    // cut short or split.
    longText += "\xE2\x82\xAC";
    std::vector<uint8_t> longData(300000);
    // The bytes wrap at 256, so index 36 holds 252 and index 37 holds 3. Neighbours differ, which
    // reveals a shift that a constant fill would hide.
    for (size_t i = 0; i < longData.size(); ++i) longData[i] = uint8_t(i * 7);

    Frame f = message({IpcValue(), true, false, std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max(), -0.0, INFINITY, nanPayload, std::string(), "t\xC3\xA9",
                       Blob(), Blob(std::string_view("\0x", 2)), longText, Blob(longData),
                       FileHandle(std::move(file))});
    f.callId = 77;
    auto back = roundTrip(f);
    ASSERT_TRUE(back.hasValue());
    EXPECT_EQ(back->selector, "sel:");
    EXPECT_EQ(back->callId, 77u);
    ASSERT_EQ(back->values.size(), f.values.size());
    // The bound stops before the last value, the file. Its descriptor number differs after
    // duplication, so it is compared by inode below.
    for (size_t i = 0; i + 1 < f.values.size(); ++i) EXPECT_EQ(back->values[i], f.values[i]) << "value " << i;
    struct stat a {}, b {};
    ::fstat(f.values.back().asFile()->fd(), &a);
    ::fstat(back->values.back().asFile()->fd(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(IpcFrame, LargeValuesTravelInSealedMemfds) {
    // The text is one byte over the inline limit and the blob is far under it, so exactly one
    // descriptor is expected.
    auto encoded = encodeFrame(message({std::string(FrameLimits::inlineBytes + 1, 'a'), Blob(std::string(10, 'b'))}));
    ASSERT_TRUE(encoded.hasValue());
    ASSERT_EQ(encoded->fds.size(), 1u);
    int seals = ::fcntl(encoded->fds[0], F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
    // The small size shows that the long text is not also carried in the frame itself.
    EXPECT_LE(encoded->bytes.size(), 100u);
}

TEST(IpcFrame, MalformedFramesAreRefused) {
    // The untouched frame is 32 bytes long, and the offsets used by the cases hold only for this
    // selector and these two values.
    const auto valid = bytesOf(message({true, "abc"}));
    // Offsets: header 16, selector "sel:" 16..19, count 20..21, bool tag 22, bool 23, text tag 24,
    // length 25..28, bytes 29..31.
    struct Case {
        const char* name;
        // Edits a fresh copy of the valid frame in place, so one case cannot affect another.
        std::function<void(std::vector<uint8_t>&)> corrupt;
        FrameError expected;
    } cases[] = {
        {"short header", [](auto& b) { b.resize(10); }, FrameError::truncated},
        {"magic", [](auto& b) { b[0] = 'X'; }, FrameError::badMagic},
        {"kind", [](auto& b) { b[4] = 9; }, FrameError::badKind},
        {"reserved byte", [](auto& b) { b[5] = 1; }, FrameError::badHeader},
        {"selector past the end", [](auto& b) { b[6] = 200; }, FrameError::truncated},
        {"reply without call id", [](auto& b) { b[4] = uint8_t(FrameKind::reply); }, FrameError::badHeader},
        {"selector not UTF-8", [](auto& b) { b[16] = 0xC0; }, FrameError::badUtf8},
        {"too many values", [](auto& b) { b[20] = 65; }, FrameError::tooManyValues},
        {"count beyond the bytes", [](auto& b) { b[20] = 40; }, FrameError::truncated},
        {"unknown tag", [](auto& b) { b[22] = 9; }, FrameError::badTag},
        {"Boolean 2", [](auto& b) { b[23] = 2; }, FrameError::badBoolean},
        {"text length past the end", [](auto& b) { b[25] = 4; }, FrameError::truncated},
        {"huge text length", [](auto& b) { b[28] = 0xFF; }, FrameError::truncated},
        {"overlong UTF-8", [](auto& b) { b[29] = 0xC1; b[30] = 0x81; }, FrameError::badUtf8},
        {"surrogate", [](auto& b) { b[29] = 0xED; b[30] = 0xA0; b[31] = 0x80; }, FrameError::badUtf8},
        {"trailing byte", [](auto& b) { b.push_back(0); }, FrameError::trailingBytes},
        {"missing value", [](auto& b) { b.resize(24); }, FrameError::truncated},
        {"file without descriptor", [](auto& b) { b.resize(24); b.push_back(8); b.push_back(0); },
         FrameError::badFdIndex},
    };
    // Some edits are as small as they can be: a text length of 4 meets only 3 remaining bytes, and
    // 40 values cannot fit in the 10 bytes after the count. In the descriptor case the Boolean
    // stays, and a file value with index 0 follows although no descriptor is passed.
    for (const auto& c : cases) {
        auto bytes = valid;
        c.corrupt(bytes);
        auto decoded = decodeFrame(bytes, {});
        ASSERT_FALSE(decoded.hasValue()) << c.name;
        EXPECT_EQ(decoded.error(), c.expected) << c.name;
    }
    // These zeros have no valid magic either, so getting tooLarge shows that the size is looked at
    // before the header.
    EXPECT_EQ(decodeFrame(std::vector<uint8_t>(FrameLimits::maxFrameBytes + 1), {}).error(), FrameError::tooLarge);
}

TEST(IpcFrame, DescriptorsAreCheckedBeforeUse) {
    auto fileFrame = [](uint8_t tag, uint64_t length, uint8_t index) {
        auto b = bytesOf(message({}));
        // Patches the count of an empty frame from 0 to 1, so that the value appended below is
        // expected by the decoder.
        b[20] = 1;
        // Tag 8, the file, carries just an index. The memfd tags put an eight-byte length before
        // it, lowest byte first: 64 << 20 becomes 0, 0, 0, 4, 0, 0, 0, 0.
        b.push_back(tag);
        if (tag != 8)
            for (int i = 0; i < 8; ++i) b.push_back(uint8_t(length >> (8 * i)));
        b.push_back(index);
        return b;
    };
    auto unsealed = [] {
        UniqueFd fd(::memfd_create("u", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        // The size matches the length the case declares, which leaves the missing seals as the
        // reason for refusal.
        EXPECT_EQ(::ftruncate(fd.get(), 5), 0);
        return fd;
    };
    auto sealed = [](size_t n) { return makeSealedMemfd(reinterpret_cast<const uint8_t*>("hello"), n); };
    // Sealed, the right size, and all hole but its last byte.
    auto sparse = [](size_t n) {
        UniqueFd fd(::memfd_create("s", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        // Writing one byte at n - 1 sets the size to n while the rest stays unallocated. It has to
        // happen before sealing, since F_SEAL_WRITE forbids it afterwards.
        EXPECT_EQ(::pwrite(fd.get(), "x", 1, off_t(n - 1)), 1);
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
        return fd;
    };
    auto pipeEnd = [] {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::close(p[1]);
        return UniqueFd(p[0]);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // A factory, because the decoder consumes the descriptors. They are opened only when their
        // case runs.
        std::function<std::vector<UniqueFd>()> fds;
        // Empty means that decoding has to succeed.
        std::optional<FrameError> expected;
    } cases[] = {
        {"sealed data", fileFrame(7, 5, 0), [&] { std::vector<UniqueFd> v; v.push_back(sealed(5)); return v; }, {}},
        {"unsealed memfd", fileFrame(7, 5, 0), [&] { std::vector<UniqueFd> v; v.push_back(unsealed()); return v; },
         FrameError::badMemfd},
        {"sealed with holes", fileFrame(7, 64 << 20, 0),
         [&] { std::vector<UniqueFd> v; v.push_back(sparse(64 << 20)); return v; }, FrameError::badMemfd},
        {"size differs", fileFrame(7, 4, 0), [&] { std::vector<UniqueFd> v; v.push_back(sealed(5)); return v; },
         FrameError::badMemfd},
        {"pipe as memfd", fileFrame(6, 5, 0), [&] { std::vector<UniqueFd> v; v.push_back(pipeEnd()); return v; },
         FrameError::badMemfd},
        {"beyond the size limit", fileFrame(7, FrameLimits::maxOutOfLineBytes + 1, 0),
         [&] { std::vector<UniqueFd> v; v.push_back(sealed(5)); return v; }, FrameError::tooLarge},
        {"index out of range", fileFrame(8, 0, 1), [&] { std::vector<UniqueFd> v; v.push_back(pipeEnd()); return v; },
         FrameError::badFdIndex},
        {"unused descriptor", fileFrame(8, 0, 0),
         [&] { std::vector<UniqueFd> v; v.push_back(pipeEnd()); v.push_back(pipeEnd()); return v; },
         FrameError::unusedFd},
    };
    // In "beyond the size limit" the memfd holds 5 bytes, so its size is wrong as well. Expecting
    // tooLarge instead of badMemfd fixes which check comes first.
    for (auto& c : cases) {
        auto decoded = decodeFrame(c.bytes, c.fds());
        if (!c.expected) {
            ASSERT_TRUE(decoded.hasValue()) << c.name;
            EXPECT_EQ(decoded->values[0].asData()->view(), "hello");
        } else {
            ASSERT_FALSE(decoded.hasValue()) << c.name;
            EXPECT_EQ(decoded.error(), *c.expected) << c.name;
        }
    }
}

TEST(IpcFrame, SenderRefusesWhatTheReceiverWould) {
    // The byte 0xFF cannot occur anywhere in UTF-8.
    EXPECT_EQ(encodeFrame(message({std::string("\xFF")})).error(), FrameError::badUtf8);
    EXPECT_EQ(encodeFrame(message(std::vector<IpcValue>(65))).error(), FrameError::tooManyValues);
    Frame longSelector = message({});
    longSelector.selector.assign(256, 'a');
    EXPECT_EQ(encodeFrame(longSelector).error(), FrameError::badSelector);
    // Each value under the out-of-line cap, together over it. Untouched anonymous pages cost nothing.
    size_t half = size_t(FrameLimits::maxOutOfLineBytes / 2 + 1);
    void* pages = ::mmap(nullptr, half, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // The blob takes the mapping over, which is why the test has no munmap of its own.
    IpcValue big(Blob::adoptMapping(pages, half));
    EXPECT_EQ(encodeFrame(message({big, big})).error(), FrameError::tooLarge);
    // Many mid-sized values still fit one datagram: the ones past the budget go out of line.
    std::vector<IpcValue> many(40, IpcValue(std::string(FrameLimits::inlineBytes, 'z')));
    auto back = roundTrip(message(many));
    ASSERT_TRUE(back.hasValue());
    EXPECT_EQ(back->values, many);
}

}  // namespace
}  // namespace bw::ipc
