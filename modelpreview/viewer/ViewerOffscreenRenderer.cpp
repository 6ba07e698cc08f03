/*
 * Draws a scene into an image without a window, using an OpenGL context on a surfaceless EGL
 * display. Creation builds the context and then its renderer; each snapshot makes that context
 * current, draws into a multisampled framebuffer, resolves it into a plain one, reads the pixels
 * back and turns them top row first. GL calls act on the calling thread's current context, so
 * creation, snapshots and teardown each work inside a scoped guard that gives the thread back its
 * earlier context.
 */
#include "modelpreview/viewer/ViewerOffscreenRenderer.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <mutex>

#include "modelpreview/viewer/ViewerRenderer.h"

namespace bw {

namespace {

// The process's surfaceless display, initialised once and kept: terminating it would end the
// contexts of every other renderer.
EGLDisplay surfacelessDisplay() {
    // A static local is initialised once even when threads race here. A failure is kept as well:
    // later calls get EGL_NO_DISPLAY without trying again.
    static EGLDisplay display = [] {
        // Client extensions are queried with no display, because the platform has to be known
        // before a display can be asked for.
        if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless")) return EGL_NO_DISPLAY;
        EGLDisplay d = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY || !eglInitialize(d, nullptr, nullptr)) return EGL_NO_DISPLAY;
        return d;
    }();
    return display;
}

// Restores whatever context the calling thread had.
class CurrentContext {
public:
    // The thread's current state is read in the initialisers, before the body replaces it. Check
    // ok() before making GL calls, since the switch can fail.
    CurrentContext(EGLDisplay display, EGLContext context)
        : display_(eglGetCurrentDisplay()),
          context_(eglGetCurrentContext()),
          draw_(eglGetCurrentSurface(EGL_DRAW)),
          read_(eglGetCurrentSurface(EGL_READ)) {
        ok_ = eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE;
        mine_ = display;
    }
    ~CurrentContext() {
        if (context_ != EGL_NO_CONTEXT) {
            eglMakeCurrent(display_, draw_, read_, context_);
        } else {
            // With no earlier context there is no earlier display to name either, so the release
            // goes through the display used here. Without it the context would stay bound to this
            // thread.
            eglMakeCurrent(mine_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
    }
    bool ok() const { return ok_; }

private:
    EGLDisplay display_, mine_ = EGL_NO_DISPLAY;
    EGLContext context_;
    EGLSurface draw_, read_;
    bool ok_ = false;
};

}  // namespace

// Owns the EGL context together with the renderer built in it. It may be half filled, with no
// context or no renderer, and its destructor copes with both.
struct ViewerOffscreenRenderer::Context {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    std::unique_ptr<ViewerRenderer> renderer;

    ~Context() {
        if (context == EGL_NO_CONTEXT) return;
        {
            // The renderer goes while its context is current. The inner scope then ends, releasing
            // the context before it is destroyed; EGL puts off destroying a context that is still
            // current.
            CurrentContext current(display, context);
            if (current.ok()) renderer.reset();
        }
        eglDestroyContext(display, context);
    }
};

std::unique_ptr<ViewerOffscreenRenderer> ViewerOffscreenRenderer::make() {
    EGLDisplay display = surfacelessDisplay();
    // EGL's default API is OpenGL ES, so desktop OpenGL has to be bound before the context is
    // created.
    if (display == EGL_NO_DISPLAY || !eglBindAPI(EGL_OPENGL_API)) return nullptr;
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // Drawing goes to framebuffer objects, not to an EGL surface, so no config is needed where the
    // extension allows that; otherwise the first one that can do OpenGL will do.
    const bool noConfig = epoxy_has_egl_extension(display, "EGL_KHR_no_config_context");
    if (!noConfig && (!eglChooseConfig(display, configAttributes, &config, 1, &configs) || configs < 1)) return nullptr;
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                        EGL_NONE};
    // From here on, an early return cleans up through this object's destructor.
    auto context = std::make_unique<Context>();
    context->display = display;
    context->context = eglCreateContext(display, noConfig ? EGL_NO_CONFIG_KHR : config, EGL_NO_CONTEXT, contextAttributes);
    if (context->context == EGL_NO_CONTEXT) return nullptr;
    {
        // Loading the renderer needs the new context current; the scope hands the caller's context
        // back before make returns.
        CurrentContext current(display, context->context);
        if (!current.ok()) return nullptr;
        context->renderer = ViewerRenderer::make();
    }
    if (!context->renderer) return nullptr;
    return std::unique_ptr<ViewerOffscreenRenderer>(new ViewerOffscreenRenderer(std::move(context)));
}

ViewerOffscreenRenderer::ViewerOffscreenRenderer(std::unique_ptr<Context> context) : context_(std::move(context)) {}

ViewerOffscreenRenderer::~ViewerOffscreenRenderer() = default;

Expected<Image, ViewerDrawError> ViewerOffscreenRenderer::snapshot(const ViewerScene& scene, const ViewerNode& pointOfView,
                                                                   std::int64_t width, std::int64_t height, int samples) {
    // Declared first, so every return below, early or not, restores the caller's context.
    CurrentContext current(context_->display, context_->context);
    if (!current.ok() || width < 1 || height < 1) return unexpected(ViewerDrawError::notDrawable);
    // Clears errors left from earlier work, several of which can be pending, so that the check
    // after reading reports on this snapshot alone.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint maxSize = 0, maxSamples = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maxSize);
    glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    // Tested in 64 bits, before the sizes are narrowed to GLsizei; once past this they fit.
    if (width > maxSize || height > maxSize) return unexpected(ViewerDrawError::notDrawable);
    // Asking for 4 where the context allows 2 gives 2; a negative request becomes 0, meaning no
    // multisampling.
    samples = std::max(0, std::min(samples, int(maxSamples)));
    const auto w = GLsizei(width), h = GLsizei(height);

    // Framebuffer 0 has the multisampled colour and depth buffers and is drawn into. Framebuffer 1
    // has one plain colour buffer, needed because glReadPixels can't read multisampled pixels.
    GLuint framebuffers[2], renderbuffers[3];
    glGenFramebuffers(2, framebuffers);
    glGenRenderbuffers(3, renderbuffers);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[0]);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_RGBA8, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[1]);
    glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, GL_DEPTH_COMPONENT24, w, h);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[2]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers[0]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffers[1]);
    // The status is that of the bound framebuffer, so the first is checked before the second is
    // bound.
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[1]);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers[2]);

    // Starts as a failure and is replaced only by the renderer's own error or by finished pixels.
    Expected<Image, ViewerDrawError> image = unexpected(ViewerDrawError::notDrawable);
    if (complete && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffers[0]);
        const auto drawn = context_->renderer->render(scene, pointOfView, w, h);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[0]);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers[1]);
        // Averages the samples down to one per pixel. A multisample resolve needs source and
        // target rectangles of equal size.
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[1]);
        Image read{width, height, 1, std::vector<std::uint8_t>(std::size_t(width * height * 4))};
        // Rows come without padding, as the flip below expects with its width * 4 bytes per row.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, read.pixels.data());
        // GL's rows run from the bottom.
        const std::size_t row = std::size_t(width * 4);
        // Swaps rows from the outside in: with height 5, rows 0 and 4, then 1 and 3, while row 2
        // stays.
        for (std::int64_t y = 0; y < height / 2; ++y)
            std::swap_ranges(read.pixels.begin() + std::ptrdiff_t(std::size_t(y) * row),
                             read.pixels.begin() + std::ptrdiff_t(std::size_t(y + 1) * row),
                             read.pixels.begin() + std::ptrdiff_t(std::size_t(height - 1 - y) * row));
        // The renderer's error comes first, as it says why nothing was drawn; a GL error leaves
        // notDrawable in place and the pixels are dropped.
        if (!drawn) {
            image = unexpected(drawn.error());
        } else if (glGetError() == GL_NO_ERROR) {
            image = std::move(read);
        }
    }
    // Reached whether or not drawing worked, and while this context is still current, so the names
    // deleted are its own.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(2, framebuffers);
    glDeleteRenderbuffers(3, renderbuffers);
    glFinish();
    return image;
}

}  // namespace bw
