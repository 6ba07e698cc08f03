/*
 * Checks how a source file is made available under a readable name: ModelPreviewFiles::preparedURL
 * puts it at private folder / key / name, as a hard link where possible and as a copy otherwise,
 * and refreshes it when the source has changed. The fixture points TMPDIR at a new folder and
 * keeps the sources in a second one. TMPDIR belongs to the whole process, so these tests must not
 * run beside each other in threads of one process. Inode numbers, modes and times show whether a
 * target was linked, copied or left alone.
 */
#include "modelpreview/ModelPreviewFiles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bw {
namespace {

namespace fs = std::filesystem;

// Reads to the end of the stream instead of asking for the size, since files in /proc report a
// size of 0. A file that can't be opened gives an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the contents are complete on
// return. An existing file is rewritten in place and keeps its inode: every hard link to it sees
// the new text.
void writeFile(const fs::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// lstat describes a symbolic link itself, not what it points to, so a planted link can't pass for
// a folder. On failure the test is marked failed and a zeroed struct comes back.
struct stat statOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Sets whole seconds with no nanoseconds. The ASSERT ends only this helper; the calling test is
// marked failed but goes on.
void setModified(const fs::path& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each test gets its own TMPDIR, so the private folder and everything under it start empty.
class PreparedFiles : public testing::Test {
protected:
    void SetUp() override {
        // Copied into a string, because the pointer from getenv may not outlive the setenv below.
        if (const char* old = std::getenv("TMPDIR")) oldTmp_ = old;
        // mkdtemp writes the final name over the X's, so this has to be a writable array. Both
        // folders lie in /tmp and thus normally on one volume, which the hard link checks rely on.
        char tmpl[] = "/tmp/prepared-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        char srcTmpl[] = "/tmp/prepared-src-XXXXXX";
        ASSERT_NE(::mkdtemp(srcTmpl), nullptr);
        sources_ = srcTmpl;
        ::setenv("TMPDIR", base_.c_str(), 1);
        // The name has no extension and resembles nothing the tests ask for, so a correct target
        // name can only come from the arguments.
        source_ = sources_ / "download-1234";
        writeFile(source_, "solid cube\nendsolid\n");
    }
    void TearDown() override {
        // A TMPDIR that was not set is removed again, not left as an empty value.
        if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        // The error_code overloads don't throw on file system errors, so a failed clean-up doesn't
        // disturb the result.
        std::error_code ignored;
        fs::remove_all(base_, ignored);
        fs::remove_all(sources_, ignored);
    }

    // Spelled out here instead of taken from temporaryDirectory(), so that the layout itself is
    // under test.
    fs::path previews() const { return base_ / ("bw-" + std::to_string(::geteuid())) / "model-preview"; }

    // On an error this records the message and returns an empty path, so that the test can
    // continue. Tests that expect an error call preparedURL directly.
    fs::path prepare(const std::optional<std::string>& fileName, const std::string& extension = "stl",
                     const std::string& key = "chat") {
        auto url = ModelPreviewFiles::preparedURL(source_.string(), fileName, extension, key);
        EXPECT_TRUE(url) << (url ? "" : url.error().message());
        return url ? *url : fs::path();
    }

    std::optional<std::string> oldTmp_;
    fs::path base_;
    fs::path sources_;
    fs::path source_;
};

TEST_F(PreparedFiles, NamesTheTargetByTheRules) {
    struct Case {
        std::optional<std::string> fileName;
        std::string extension;
        std::string key;
        std::string expected;  // below model-preview
    };
    // The extension of the file name is cut and the given one appended, so "scene.tar.gz" with
    // "usdz" becomes "scene.tar.usdz". Characters such as slash, colon and NUL turn into
    // underscores one by one, and an empty name, "." or ".." becomes "model". Strings with a NUL
    // are built with an explicit length, since the constructor would otherwise stop there.
    const Case cases[] = {
        {std::nullopt, "obj", "k", "k/model.obj"},
        {"a:b/c.obj", "obj", "k", "k/a_b_c.obj"},
        {"..", "obj", "k", "k/model.obj"},
        {".", "obj", "k", "k/model.obj"},
        {"", "obj", "k", "k/model.obj"},
        {std::string("/\\:?%*|\"<>\0", 11), "obj", "k", "k/___________.obj"},
        {"scene.tar.gz", "usdz", "k", "k/scene.tar.usdz"},
        {"Scene.OBJ", "obj", "k", "k/Scene.obj"},
        {".hidden", "ply", "k", "k/.hidden.ply"},
        {"scene", "", "k", "k/scene"},
        {"scene", "..", "k", "k/scene..."},  // the extension is taken unchanged, still one name
        {"m.stl", "stl", "chat/42", "chat_42/m.stl"},
        {"m.stl", "stl", "", "_/m.stl"},      // keys that would name model-preview itself or its parent
        {"m.stl", "stl", ".", "_/m.stl"},
        {"m.stl", "stl", "..", "_/m.stl"},
        {"m.stl", "stl", "../..", ".._../m.stl"},
        {"m.stl", "stl", std::string("a\0b", 3), "a_b/m.stl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const fs::path url = prepare(c.fileName, c.extension, c.key);
        EXPECT_EQ(url, previews() / c.expected);
        EXPECT_EQ(readAll(url), readAll(source_));
        // Key and name must each stay a single component, or the target would not lie exactly two
        // levels below.
        EXPECT_EQ(url.parent_path().parent_path(), previews());
    }
}

TEST_F(PreparedFiles, RefusesAnExtensionThatLeavesTheFolder) {
    // The extension goes into the name unchanged, so a slash or a NUL in it can only be refused,
    // not replaced.
    for (const std::string& extension : {std::string("/../../x"), std::string("o\0bj", 4)}) {
        auto url = ModelPreviewFiles::preparedURL(source_.string(), "m", extension, "k");
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), std::errc::invalid_argument);
    }
    EXPECT_FALSE(fs::exists(base_ / "x"));
}

TEST_F(PreparedFiles, FoldersArePrivateToTheUser) {
    const fs::path url = prepare("m.stl");
    // From the inside out: the folder of the key, model-preview, and the folder of the user.
    for (fs::path folder : {url.parent_path(), previews(), previews().parent_path()}) {
        const struct stat st = statOf(folder);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
    }
    EXPECT_EQ(ModelPreviewFiles::temporaryDirectory().value(), previews().parent_path());
}

TEST_F(PreparedFiles, TightensItsOwnFolderAndRefusesASymlinkedOne) {
    const fs::path privateDir = previews().parent_path();
    ASSERT_EQ(::mkdir(privateDir.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask; chmod sets the wide mode for certain, so the test does
    // start from 0777.
    ASSERT_EQ(::chmod(privateDir.c_str(), 0777), 0);
    prepare("m.stl");
    EXPECT_EQ(statOf(privateDir).st_mode & 0777, 0700u);

    // Someone who can write to the shared temporary folder plants a link to a folder of their choice.
    fs::remove_all(privateDir);
    // The private folder was removed first, since the link needs its name. Preparing must then
    // fail and leave the link's destination empty.
    const fs::path elsewhere = sources_ / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, privateDir);
    auto url = ModelPreviewFiles::preparedURL(source_.string(), "m.stl", "stl", "k");
    EXPECT_FALSE(url);
    EXPECT_FALSE(ModelPreviewFiles::temporaryDirectory());
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(PreparedFiles, ReusesAnUnchangedSource) {
    const fs::path first = prepare("cube.stl");
    EXPECT_EQ(statOf(first).st_ino, statOf(source_).st_ino);  // a hard link on the same volume
    const struct stat before = statOf(first);
    const fs::path second = prepare("cube.stl");
    EXPECT_EQ(second, first);
    const struct stat after = statOf(second);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Linking, renaming or unlinking a file updates its change time, so an equal time shows that
    // the second call left the target alone.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(PreparedFiles, ReplacesTheTargetWhenTheSourceChanged) {
    setModified(source_, 1'000'000);
    const fs::path url = prepare("cube.stl");

    // A new file of another size under the source's name.
    const fs::path replacement = sources_ / "new";
    writeFile(replacement, "solid larger cube\nendsolid\n");
    // The rename gives the source's name a new inode, while the target still holds the old one
    // with the old text. Writing into the source would have changed the linked target as well and
    // shown nothing.
    fs::rename(replacement, source_);
    EXPECT_EQ(prepare("cube.stl"), url);
    EXPECT_EQ(readAll(url), "solid larger cube\nendsolid\n");

    // New files of the same size, modified later or earlier: size alone would keep the old contents.
    const std::pair<const char*, time_t> sameSize[] = {
        {"solid LARGER CUBE\nendsolid\n", 2'000'000},
        {"solid Larger Cube\nendsolid\n", 500'000},
    };
    // The second file is older than the one it replaces, so a check for "newer than the target"
    // would miss it; any difference has to count. Each rename takes the replacement away, so every
    // round writes a new file.
    for (auto [contents, modified] : sameSize) {
        writeFile(replacement, contents);
        setModified(replacement, modified);
        fs::rename(replacement, source_);
        EXPECT_EQ(prepare("cube.stl"), url);
        EXPECT_EQ(readAll(url), contents);
        EXPECT_EQ(statOf(url).st_ino, statOf(source_).st_ino);
    }
}

TEST_F(PreparedFiles, CopiesWhenItCannotLink) {
    // /proc is always another file system: the link fails and a copy is made.
    auto url = ModelPreviewFiles::preparedURL("/proc/self/cmdline", "cmdline", "bin", "k");
    ASSERT_TRUE(url);
    EXPECT_EQ(readAll(*url), readAll("/proc/self/cmdline"));
    // The copy gets a mode of its own, for the owner alone, whatever the source allows.
    EXPECT_EQ(statOf(*url).st_mode & 0777, 0600u);
}

TEST_F(PreparedFiles, CopyFromAnotherVolumeIsRefreshedAfterASameSizeEdit) {
    struct stat shm {};
    // Without /dev/shm, or with it on the same device as the temporary folder, a link would
    // succeed and there would be no copy to test.
    if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == statOf(base_).st_dev)
        GTEST_SKIP() << "no second volume";
    char tmpl[] = "/dev/shm/prepared-src-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path folder = tmpl;
    // prepare() reads source_, so it now works on the other volume. TearDown doesn't know this
    // folder, which is why the test removes it at the end.
    source_ = folder / "model";
    writeFile(source_, "version one\n");
    setModified(source_, 1'000'000);

    const fs::path url = prepare("m.stl");
    EXPECT_NE(statOf(url).st_ino, statOf(source_).st_ino);
    EXPECT_EQ(readAll(url), "version one\n");
    EXPECT_EQ(prepare("m.stl"), url);

    // The copy doesn't see this edit. Both texts are 12 bytes long, so only the modification time,
    // moved from 1,000,000 to now, gives it away.
    writeFile(source_, "version two\n");  // same size, edited in place
    EXPECT_EQ(prepare("m.stl"), url);
    EXPECT_EQ(readAll(url), "version two\n");
    fs::remove_all(folder);
}

TEST_F(PreparedFiles, ReportsTheCopyErrorAndLeavesNoPartialFile) {
    auto missing = ModelPreviewFiles::preparedURL((sources_ / "missing").string(), "m.stl", "stl", "k");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

    // A folder opens for reading but every read fails.
    auto folder = ModelPreviewFiles::preparedURL(sources_.string(), "m.stl", "stl", "k");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
    // Both calls aimed at this name, so neither failure may have left a file there, not even an
    // empty one.
    EXPECT_FALSE(fs::exists(previews() / "k" / "m.stl"));
}

}  // namespace
}  // namespace bw
