// bw-widgetsnapshot as a widget author runs it: the PNG must read in either theme. The page is
// transparent, so the picture carries the chat's colour behind it, and the page's text, which
// follows the theme, must stand out from that colour.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // straight RGBA, rows from the top
};

Rgba readPng(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Rgba out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    image.format = PNG_FORMAT_RGBA;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return {};
    out.width = image.width;
    out.height = image.height;
    return out;
}

int luma(const std::uint8_t* p) { return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000; }

TEST(WidgetSnapshot, ThemeTextStandsOutFromTheBackground) {
    const fs::path folder = fs::absolute("widgetsnapshot-theme");
    fs::remove_all(folder);
    fs::create_directories(folder);
    // No colours of its own: the text takes the theme's colour scheme.
    const fs::path widget = folder / "words.html";
    std::ofstream(widget) << R"(<p style="font: bold 32px sans-serif; margin: 8px">Readable words</p>)";

    struct Case {
        const char* theme;
        bool darkBackground;
    };
    for (const Case& c : {Case{"dark", true}, Case{"light", false}}) {
        SCOPED_TRACE(c.theme);
        const fs::path out = folder / c.theme;
        const std::string command = std::string("'") + BW_WIDGETSNAPSHOT + "' --theme " + c.theme + " '" +
                                    out.string() + "' '" + widget.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Rgba png = readPng(out / "words.png");
        ASSERT_GT(png.width, 16u);
        ASSERT_GT(png.height, 16u);

        // The bottom-right corner is clear of the text: the colour behind the page, opaque.
        const std::uint8_t* back = &png.pixels[(std::size_t(png.height - 2) * png.width + png.width - 2) * 4];
        EXPECT_EQ(int(back[3]), 255);
        if (c.darkBackground)
            EXPECT_LT(luma(back), 64);
        else
            EXPECT_GT(luma(back), 192);
        int contrast = 0;
        for (std::size_t i = 0; i < png.pixels.size(); i += 4)
            contrast = std::max(contrast, std::abs(luma(&png.pixels[i]) - luma(back)));
        EXPECT_GT(contrast, 128) << "the text does not stand out from the background";
    }
}

// The tool's exit status tells an author whether the widget is sound: an uncaught exception, at boot or
// in a later task, however many lines came before, fails it as a diagnostic does; a line the widget logs
// as an error does not.
TEST(WidgetSnapshot, AnUncaughtExceptionExitsWithOne) {
    const fs::path folder = fs::absolute("widgetsnapshot-exceptions");
    fs::remove_all(folder);
    fs::create_directories(folder);
    struct Case {
        const char* file;
        const char* html;
        int status;
        const char* printed;
    };
    const Case cases[] = {
        {"boot.html", "<p>x</p><script>throw new Error('at boot')</script>", 1, "  log error: Uncaught Error: at boot"},
        {"timer.html", "<p>x</p><script>setTimeout(() => { throw new TypeError('later'); }, 0)</script>", 1,
         "  log error: Uncaught TypeError: later"},
        {"logged.html", "<p>x</p><script>console.error('only said')</script>", 0, "  log error: only said"},
        // Past the lines the host keeps, the error is still told.
        {"flood.html",
         "<p>x</p><script>for (let i = 0; i < 6000; i++) console.log('line ' + i);"
         "setTimeout(() => { throw new Error('after the lines'); }, 0)</script>",
         1, "  log error: Uncaught Error: after the lines"},
        // A script's own error that speaks of memory is an uncaught error, not the memory death.
        {"words.html", "<p>x</p><script>throw new Error('thumbnail cache: out of memory, falling back')</script>", 1,
         "  log error: Uncaught Error: thumbnail cache: out of memory, falling back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::ofstream(folder / c.file) << c.html;
        const std::string command = std::string("'") + BW_WIDGETSNAPSHOT + "' '" + (folder / "out").string() + "' '" +
                                    (folder / c.file).string() + "'";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string printed;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) printed.append(buffer, n);
        const int status = ::pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status)) << printed;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << printed;
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
}

// What a widget logs reaches the author's terminal escaped, one line each: no escape sequence, bidi
// control or line break of the widget's acts there.
TEST(WidgetSnapshot, ConsoleLinesArePrintedEscaped) {
    const fs::path folder = fs::absolute("widgetsnapshot-escapes");
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "w.html") << "<p>x</p><script>"
                                        R"(console.log("red \x1b[31mRED\x1b[0m");)"
                                        R"(console.warn("bidi \u202eevil\u2066 \u2028sep");)"
                                        R"(console.info("one\nforged line\r\x07"); throw new Error("two\nlines"))"
                                        "</script>";
    const std::string command = std::string("'") + BW_WIDGETSNAPSHOT + "' '" + (folder / "out").string() + "' '" +
                                (folder / "w.html").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) printed.append(buffer, n);
    ::pclose(pipe);
    for (const char* line : {"  log log: red \\x1b[31mRED\\x1b[0m\n", "  log warn: bidi \\u202eevil\\u2066 \\u2028sep\n",
                             "  log info: one\\x0aforged line\\x0d\\x07\n", "  log error: Uncaught Error: two\\x0alines"})
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    for (const char* raw : {"\x1b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\xa8", "\nforged", "\r", "\x07", "\nlines"})
        EXPECT_EQ(printed.find(raw), std::string::npos) << printed;
}

}  // namespace
