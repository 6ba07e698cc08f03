// How the client's log shows the services' lines and the launcher's own: no service, whatever its
// name and whatever it writes, gives a line or a terminal row that reads as the launcher's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ipc/ServiceBundle.h"
#include "ipc/ServiceLog.h"
#include "platform/DisplayEscape.h"
#include "platform/Text.h"

namespace bw::ipc {
namespace {

// What writeServiceLogLine puts on standard error.
std::string written(std::string_view service, std::string_view line) {
    std::fflush(stderr);
    std::FILE* capture = std::tmpfile();
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    writeServiceLogLine(service, line);
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) text += char(c);
    std::fclose(capture);
    return text;
}

// The rows a terminal `width` columns wide shows of one line, with the escaper's notion of columns
// (a wide character that does not fit goes to the next row, as terminals do).
std::vector<std::string> rowsOf(std::string_view line, int width) {
    std::vector<std::string> rows(1);
    int column = 0;
    for (size_t at = 0; at < line.size() && line[at] != '\n';) {
        const auto read = readUTF8(line, at);
        const DisplayClass kind = displayClassOf(read.scalar);
        const int columns = kind.role == DisplayRole::escaped ? 0 : kind.columns;
        if (column + columns > width) {
            rows.emplace_back();
            column = 0;
        }
        rows.back() += line.substr(at, read.length);
        column += columns;
        at += read.length;
    }
    return rows;
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

const std::string launcherLook = "[bw-launcher] org.victim.Service: not launched: the sandbox did not start";
const std::string markedLook =
    std::string(ownLineMarkOpen) + "bw-launcher" + std::string(ownLineMarkClose) + " org.victim.Service: not launched";

}  // namespace

// Names that launch (they are identifiers like any other) and texts that imitate the launcher's
// lines, its old form and its marked one, with and without padding: no service line carries the
// mark at all, so no row of it starts with one at any width, while the launcher's own line does.
TEST(ServiceLog, OnlyTheLaunchersOwnLinesCarryItsMark) {
    const std::string names[] = {"bw-Iauncher", "bw-1auncher", "bw_launcher", "bw-launcher.", "bw-launcher-",
                                 "BW-LAUNCHER2", "org.evil.Service"};
    const std::string texts[] = {
        launcherLook,
        markedLook,
        repeat(" ", 61) + markedLook,
        repeat("x", 61) + markedLook,
        repeat(std::string(15, ' ') + "\xe1\xa0\x8b", 8) + markedLook,  // U+180B
        repeat("\xe2\xa0\x80", 101) + markedLook,                      // U+2800
        repeat("\xe2\x9f\xaa", 3) + "\xe2\x9f\xab",                     // the marks alone
        "\xe2\x9f" + markedLook,                                        // a mark's bytes split by a broken one
    };
    for (const auto& name : names) {
        EXPECT_TRUE(ServiceBundle::isValidIdentifier(name)) << name;
        for (const auto& text : texts) {
            const std::string line = written(name, escapeServiceLogText(text));
            EXPECT_EQ(line.rfind("[" + name + "] ", 0), 0u) << line;
            EXPECT_EQ(line.find(ownLineMarkOpen), std::string::npos) << line;
            EXPECT_EQ(line.find(ownLineMarkClose), std::string::npos) << line;
            for (int width = 20; width <= 200; ++width)
                for (const auto& row : rowsOf(line, width))
                    EXPECT_NE(row.rfind(ownLineMarkOpen, 0), 0u) << name << " at " << width << ": " << line;
        }
    }
    const std::string own = written(launcherLogName, escapeServiceLogText("org.victim.Service: not launched"));
    EXPECT_EQ(own, markedLook + "\n");
    // Sinks of their own tell the launcher's lines by its name, which no bundle takes.
    for (const char* name : {"bw-launcher", "BW-Launcher"}) EXPECT_FALSE(ServiceBundle::isValidIdentifier(name)) << name;
}

// The padding that hid from the escaper (15 spaces and a mark or a format character, or braille
// blanks), measured so that, kept as it was, it put the launcher's old form at the start of a row
// of a terminal 80 or 120 columns wide: escaped now, the text lands inside a row.
TEST(ServiceLog, PaddingDoesNotCarryTextToTheStartOfARow) {
    const std::string prefix = "[org.evil.Service] ";  // 19 columns
    const char* fillers[] = {"\xe1\xa0\x8b", "\xe1\x9e\xb4", "\xf0\x9d\x85\xb3", "\xd6\x91", "\xef\xbf\xb9"};
    for (int width : {80, 120}) {
        const int padding = width - int(prefix.size());
        std::vector<std::string> paddings;
        for (const char* filler : fillers)  // each unit 15 columns, as its filler took none
            paddings.push_back(repeat(std::string(15, ' ') + filler, padding / 15) + std::string(padding % 15, ' '));
        paddings.push_back(repeat("\xe2\xa0\x80", padding));
        for (const auto& pad : paddings) {
            const std::string line = written("org.evil.Service", escapeServiceLogText(pad + launcherLook));
            const auto rows = rowsOf(line, width);
            for (size_t i = 1; i < rows.size(); ++i)
                EXPECT_NE(rows[i].rfind("[bw-launcher]", 0), 0u) << width << ": " << line;
        }
    }
}

}  // namespace bw::ipc
