/*
 * Tests AtomicFile against real files in a temporary folder. The cases follow its open, write and
 * commit sequence: a completed replacement, one abandoned before commit, and paths that open must
 * refuse. Counting the folder's entries afterwards shows whether a temporary file was left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "files.h"

using namespace holvarn;
namespace fs = std::filesystem;

namespace {

struct Folder {
    // The process id keeps test processes running at the same time apart; the constructor clears
    // whatever an earlier process with the same id left.
    fs::path dir = fs::temp_directory_path() / ("holvarn-files-" + std::to_string(::getpid()));
    Folder() {
        fs::remove_all(dir);
        fs::create_directory(dir);
    }
    ~Folder() { fs::remove_all(dir); }
    size_t entries() const { return size_t(std::distance(fs::directory_iterator(dir), {})); }
};

std::string contents(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool put(const fs::path & p, std::string_view bytes) {
    AtomicFile f;
    if (!f.open(p.string())) {
        return false;
    }
    f.write(bytes);
    return f.commit();
}

TEST(AtomicFile, WritesInPiecesAndKeepsTheReplacedFilesPermissions) {
    Folder t;
    const fs::path target = t.dir / "model.bin";
    {
        AtomicFile f;
        ASSERT_TRUE(f.open(target.string()));
        // The same folder normally means the same file system, which an atomic rename requires.
        EXPECT_EQ(fs::path(f.tempPath()).parent_path(), t.dir);
        f.write("ab");
        f.write(std::string(3 << 20, 'c'));  // larger than the buffer
        f.write("d");
        // Nothing may appear at the target before commit.
        EXPECT_FALSE(fs::exists(target));
        ASSERT_TRUE(f.commit()) << f.error();
        // Two bytes, then 3 MiB, then one: 3 + 3145728 = 3145731.
        EXPECT_EQ(f.bytesWritten(), 3u + (3u << 20));
        EXPECT_TRUE(f.tempPath().empty());
    }
    EXPECT_EQ(contents(target), "ab" + std::string(3 << 20, 'c') + "d");
    // Sets mode 0640 on the existing file, which the replacement must take over.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(put(target, "new"));
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(t.entries(), 1u);
}

// A failed write is covered where the programs meet it (holvarn-capture's and the quantizer's tests).
TEST(AtomicFile, UncommittedLeavesThingsAsTheyWere) {
    Folder t;
    const fs::path target = t.dir / "out.bin";
    std::ofstream(target, std::ios::binary) << "old";
    // Not committed: the destructor removes the temporary file.
    {
        AtomicFile f;
        ASSERT_TRUE(f.open(target.string()));
        f.write("half");
    }
    // Checked after the block, once the destructor has run.
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(t.entries(), 1u);
}

// A folder, a device or a FIFO at the path is never replaced by a regular file.
TEST(AtomicFile, OnlyARegularFileIsReplaced) {
    Folder t;
    fs::create_directory(t.dir / "sub");
    // Opening a FIFO for writing normally blocks until a reader comes, so an open that did not
    // check the file type first could hang here.
    ASSERT_EQ(::mkfifo((t.dir / "fifo").c_str(), 0600), 0);
    // The two results exclude each other: something that exists but is not a regular file sets
    // notRegular and leaves error at 0, while a path that cannot be used reports an errno value.
    const struct Case {
        fs::path path;
        bool notRegular;
        int error;
    } cases[] = {
        {t.dir / "sub", true, 0},
        {t.dir / "sub/", true, 0},
        {t.dir / "fifo", true, 0},
        {"/dev/null", true, 0},
        {t.dir / "missing" / "x.bin", false, ENOENT},
        {t.dir / "fifo" / "x.bin", false, ENOTDIR},
        {t.dir / "missing/", false, EISDIR},
    };
    for (const auto & c : cases) {
        AtomicFile f;
        EXPECT_FALSE(f.open(c.path.string())) << c.path;
        EXPECT_EQ(f.notRegular(), c.notRegular) << c.path;
        EXPECT_EQ(f.error(), c.error) << c.path;
        // A commit after a refused open must fail too.
        EXPECT_FALSE(f.commit()) << c.path;
    }
    EXPECT_TRUE(fs::is_fifo(t.dir / "fifo"));
    // Just sub and fifo remain, and sub is still empty, so no refused open left a file in either
    // folder.
    EXPECT_EQ(t.entries(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(t.dir / "sub"), {}), 0);
}

}  // namespace
