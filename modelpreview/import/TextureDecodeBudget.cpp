/*
 * Deducts pixels and CPU seconds from what an import has left; startedAt_ is -1 outside begin()
 * and end(), and both calls and hasTime() must run on the same thread because the clock is per
 * thread.
 */
#include "modelpreview/import/TextureDecodeBudget.h"

#include "platform/Clock.h"

namespace bw {

bool TextureDecodeBudget::takePixels(std::int64_t pixels) {
    if (pixels < 0 || pixels > pixelsLeft_) return false;
    pixelsLeft_ -= pixels;
    return true;
}

void TextureDecodeBudget::begin() { startedAt_ = threadCPUTime(); }

void TextureDecodeBudget::end() {
    if (startedAt_ < 0) return;
    secondsLeft_ -= threadCPUTime() - startedAt_;
    startedAt_ = -1;
}

bool TextureDecodeBudget::hasTime() const {
    const double running = startedAt_ < 0 ? 0 : threadCPUTime() - startedAt_;
    return secondsLeft_ - running > 0;
}

}  // namespace bw
