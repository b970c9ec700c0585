/*
 * Checks the folder layer on real directories, links and pipes: turning a kind and a name into a
 * path, listing and sorting, disk figures, and opening or removing a file only when it really
 * belongs to its folder. resolveFile rules on the name and accepts files that do not exist, while
 * openInFolder and removeInFolder take a finished path and go by what is on disk. Most tests use
 * Folders, where "out" lies beside the record folder as the place that links must not lead to.
 */
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/active_files.h"
#include "files/checked_open.h"
#include "tmpdir.h"

using namespace zl;
using namespace zl::files;
namespace fs = std::filesystem;

namespace {

struct Folders {
    TmpDir tmp;
    std::string rec = tmp.str("rec"), merged = tmp.str("rec/merged"), outside = tmp.str("out");
    // The callbacks capture this, so the object has to stay where it was built.
    FileFolders f{[this] { return rec; }, [this] { return merged; }, [this] { return tmp.str(); }};
    Folders() {
        fs::create_directories(merged);
        fs::create_directories(outside);
    }
};

// ASSERT_EQ returns from the function it stands in, so this helper must return void. A failure
// here is recorded but does not stop the calling test.
void setMtime(const std::string& p, time_t sec) {
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

}  // namespace

TEST(ResolveFile, BadNamesAndFolderChoice) {
    Folders d;
    // A slash or backslash anywhere, a zero byte, "." and ".." are refused, while "..." is an
    // ordinary name. Only the exact text "merge" picks the merge folder; "MERGE", an empty kind
    // and unknown ones mean the record folder. The explicit length 3 keeps the zero byte, which
    // would otherwise end the string after "a".
    struct Case {
        std::string kind, name, want;  // want: the error, or the folder the path is in
    } cases[] = {
        {"record", "", kMissingName},
        {"record", ".", kBadName},
        {"record", "..", kBadName},
        {"record", "../x.mp4", kBadName},
        {"record", "a/b.mp4", kBadName},
        {"record", "a\\b.mp4", kBadName},
        {"record", "/etc/passwd", kBadName},
        {"record", "x.mp4/", kBadName},
        {"record", std::string("a\0b", 3), kBadName},
        {"merge", "..", kBadName},
        {"merge", "a.mp4", d.merged},
        {"record", "a.mp4", d.rec},
        {"", "a.mp4", d.rec},
        {"MERGE", "a.mp4", d.rec},
        {"other", "...", d.rec},
        {"record", "直播 2024-01-01.flv", d.rec},
    };
    for (const auto& c : cases) {
        auto r = resolveFile(d.f, c.kind, c.name);
        // A leading slash tells a folder from an error text, because the temporary folders have
        // absolute paths.
        if (c.want.front() == '/') {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, c.want + "/" + c.name);
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), c.want) << c.name;
        }
    }
}

TEST(ResolveFile, RelativeFolderBecomesAbsolute) {
    FileFolders f{[] { return std::string("./videos/../rec//"); }, [] { return std::string(); },
                  [] { return std::string(); }};
    auto r = resolveFile(f, "record", "a.mp4");
    ASSERT_TRUE(r.ok());
    // "videos/.." cancels out, the leading "./" and the doubled slash go, and the working
    // directory is put in front.
    EXPECT_EQ(*r, fs::current_path().string() + "/rec/a.mp4");
}

TEST(ListFiles, OnlyRegularFilesOfTheFolderInNameOrder) {
    Folders d;
    spit(d.rec + "/b.mp4", "12345");
    spit(d.rec + "/a.ass", "x");
    spit(d.outside + "/secret.txt", "secret");
    spit(d.merged + "/in-sub.mp4", "m");
    setMtime(d.rec + "/b.mp4", 1700000000);
    // leak.txt and outdir lead out of the folder and dangling leads nowhere, so none of them may
    // be listed. c-link.mp4 points to a file of the same folder and stays in.
    fs::create_symlink(d.outside + "/secret.txt", d.rec + "/leak.txt");
    fs::create_symlink(d.outside, d.rec + "/outdir");
    fs::create_symlink(d.rec + "/b.mp4", d.rec + "/c-link.mp4");
    fs::create_symlink(d.rec + "/gone", d.rec + "/dangling");
    // A pipe is not a regular file, and opening one for reading normally waits for a writer, so
    // the listing must neither show it nor hang on it.
    ASSERT_EQ(::mkfifo((d.rec + "/pipe").c_str(), 0600), 0);
    markFileActive(d.rec + "/b.mp4", true);

    auto list = listFiles(d.rec);
    // Unmarked before the ASSERT below, which could leave the test early with the mark still set.
    markFileActive(d.rec + "/b.mp4", false);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a.ass");
    EXPECT_FALSE(list[0].inUse);
    EXPECT_EQ(list[1].name, "b.mp4");
    EXPECT_EQ(list[1].size, 5);
    EXPECT_EQ(list[1].modTime, 1700000000);
    EXPECT_TRUE(list[1].inUse);
    EXPECT_EQ(list[2].name, "c-link.mp4");  // a link that stays inside is a file of the folder
    // The size of the target, b.mp4, not the length of the path stored in the link.
    EXPECT_EQ(list[2].size, 5);

    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(listFiles(d.tmp.str("missing")).empty());
}

TEST(SortEntries, NewestFirstThenByName) {
    // The 5 and 9 are the modification times; directory, size and use are equal, so only time and
    // name can decide.
    std::vector<fileEntry> e = {{"b", "", 0, 5, false},
                                {"a", "", 0, 5, false},
                                {"c", "", 0, 9, false},
                                {"B", "", 0, 5, false}};
    sortEntries(e);
    std::vector<std::string> names;
    for (auto& x : e) names.push_back(x.name);
    // c is newest at 9. The rest tie at 5 and go in byte order, where upper-case B comes before a.
    EXPECT_EQ(names, (std::vector<std::string>{"c", "B", "a", "b"}));
}

TEST(PlayableFile, ExtensionsBrowsersPlay) {
    // Only the extension after the last dot of the last path component counts, in either case. So
    // "a.mp4.ass" is judged as .ass, and neither the bare name "mp4" nor a dot in a directory name
    // makes a file playable.
    struct Case {
        const char* name;
        bool want;
    } cases[] = {{"a.mp4", true},      {"a.MP4", true},      {"a.m4v", true},   {"a.WebM", true},
                 {"a.ogv", true},      {"a.flv", false},     {"a.mkv", false},  {"mp4", false},
                 {"a.mp4.ass", false}, {"dir.mp4/a", false}, {"x/a.mp4", true}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(playableFile(c.name), c.want) << c.name;
}

TEST(DiskSpace, FiguresAndFailure) {
    TmpDir t;
    auto d = diskSpace(t.str());
    ASSERT_TRUE(d.ok());
    EXPECT_GT(d->total, 0u);
    EXPECT_LE(d->free, d->total);
    // Failure is reported as an error, not as zero figures, so a caller can tell it from a full
    // disk.
    EXPECT_FALSE(diskSpace(t.str("nope/deeper")).ok());
}

TEST(CheckedOpen, RefusesWhatLeadsOutsideAndServesTheCheckedFile) {
    Folders d;
    spit(d.outside + "/secret.txt", "secret");
    fs::create_symlink(d.outside + "/secret.txt", d.rec + "/leak.txt");
    // A relative target is resolved from the folder of the link, so "../rec/a.mp4" leaves rec and
    // comes back into it. The link may be made before a.mp4 exists.
    fs::create_symlink("../rec/a.mp4", d.rec + "/rel-in.mp4");
    spit(d.rec + "/a.mp4", "original");
    ASSERT_EQ(::mkfifo((d.rec + "/pipe").c_str(), 0600), 0);

    EXPECT_EQ(openInFolder(d.rec + "/leak.txt").refusal, Refusal::outside);
    // A directory and a pipe are refused as missing, the same as a name that is not there; only a
    // link to the outside gets its own refusal.
    EXPECT_EQ(openInFolder(d.rec + "/merged").refusal, Refusal::missing);
    EXPECT_EQ(openInFolder(d.rec + "/none").refusal, Refusal::missing);
    EXPECT_EQ(openInFolder(d.tmp.str("no-folder/x")).refusal, Refusal::missing);
    EXPECT_EQ(openInFolder(d.rec + "/pipe").refusal, Refusal::missing);  // and did not block
    EXPECT_EQ(openInFolder(d.rec + "/rel-in.mp4").refusal, Refusal::none);

    // Replaced by a link to the outside after the check: the open file is still the checked one.
    OpenedFile f = openInFolder(d.rec + "/a.mp4");
    ASSERT_EQ(f.refusal, Refusal::none);
    // Removing the name does not touch the open file: the descriptor keeps the old content
    // readable while the path now leads to secret.txt.
    fs::remove(d.rec + "/a.mp4");
    fs::create_symlink(d.outside + "/secret.txt", d.rec + "/a.mp4");
    char buf[16] = {};
    // "original" is 8 bytes and "secret" only 6, so even the count would show that the wrong file
    // was read.
    ASSERT_EQ(::pread(f.fd.get(), buf, sizeof buf, 0), 8);
    EXPECT_EQ(std::string(buf, 8), "original");
}

TEST(CheckedRemove, RemovesOnlyEntriesOfTheFolder) {
    Folders d;
    spit(d.outside + "/secret.txt", "secret");
    spit(d.rec + "/a.mp4", "abc");
    fs::create_symlink(d.outside + "/secret.txt", d.rec + "/leak.txt");
    fs::create_symlink(d.rec + "/a.mp4", d.rec + "/link.mp4");
    fs::create_symlink(d.outside, d.rec + "/outdir");

    EXPECT_EQ(removeInFolder(d.rec + "/leak.txt").refusal, Refusal::outside);
    // fs::exists follows links, so this holds only while both the link and its target are there.
    EXPECT_TRUE(fs::exists(d.rec + "/leak.txt"));
    EXPECT_TRUE(fs::exists(d.outside + "/secret.txt"));
    EXPECT_EQ(removeInFolder(d.rec + "/outdir").refusal, Refusal::outside);
    EXPECT_EQ(removeInFolder(d.rec + "/merged").refusal, Refusal::missing);
    EXPECT_TRUE(fs::is_directory(d.merged));
    EXPECT_EQ(removeInFolder(d.rec + "/none").refusal, Refusal::missing);

    Removal link = removeInFolder(d.rec + "/link.mp4");
    EXPECT_EQ(link.refusal, Refusal::none);
    // The 3 bytes of a.mp4, although only the link is removed.
    EXPECT_EQ(link.size, 3);
    // Asked of the link itself; fs::exists would look through it at the target.
    EXPECT_FALSE(fs::is_symlink(d.rec + "/link.mp4"));
    EXPECT_TRUE(fs::exists(d.rec + "/a.mp4"));  // the link went, not its target

    Removal plain = removeInFolder(d.rec + "/a.mp4");
    EXPECT_EQ(plain.refusal, Refusal::none);
    EXPECT_EQ(plain.size, 3);
    EXPECT_FALSE(fs::exists(d.rec + "/a.mp4"));
}
