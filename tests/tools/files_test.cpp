// The tools' files and paths: the atomic replacement of a file, and the
// roots of a run told apart by the folder they open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/files.hpp"

namespace {

// A folder of its own for each test, removed with what it holds.
class scratch {
public:
    scratch() {
        std::string name = ::testing::TempDir() + "zel_tools_files_XXXXXX";
        const char* made = ::mkdtemp(&name[0]);
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~scratch() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

    // The names in the folder, "." and ".." left out.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* dir = ::opendir(path_.c_str());
        if (!dir) return out;
        while (const dirent* e = ::readdir(dir)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(dir);
        return out;
    }

private:
    std::string path_;
};

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(WriteFileAtomically, ReplacesTheFileWholeWithMode0644AndLeavesNoTemporaryFile) {
    const scratch dir;
    const std::string target = dir / "metrics.prom";
    put(target, "old text that is longer than the new\n");
    ::chmod(target.c_str(), 0600);
    zel::write_file_atomically(target, "new\n");
    EXPECT_EQ(contents(target), "new\n");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"metrics.prom"});

    // A file that is not there yet is made.
    zel::write_file_atomically(dir / "fresh", std::string("a\0b", 3));
    EXPECT_EQ(contents(dir / "fresh"), std::string("a\0b", 3));
}

TEST(WriteFileAtomically, RefusesWhatIsNotARegularFileAndLeavesItAsItWas) {
    const scratch dir;
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    put(dir / "aimed", "kept\n");
    ASSERT_EQ(::symlink((dir / "aimed").c_str(), (dir / "link").c_str()), 0);
    const struct {
        const char* leaf;
        const char* kind;
    } cases[] = {{"folder", "a folder"}, {"fifo", "a FIFO"}, {"link", "a link"}};
    for (const auto& c : cases) {
        try {
            zel::write_file_atomically(dir / c.leaf, "new\n");
            ADD_FAILURE() << c.leaf << " was replaced";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(dir / c.leaf), std::string::npos) << what;
            EXPECT_NE(what.find(std::string("it is ") + c.kind), std::string::npos) << what;
        }
    }
    // The link's target is untouched, and no temporary file is left.
    EXPECT_EQ(contents(dir / "aimed"), "kept\n");
    struct stat st;
    ASSERT_EQ(::lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.names().size(), 4u);
}

TEST(WriteFileAtomically, AFolderThatCannotBeOpenedFailsNamingTheFileAndTheReason) {
    const scratch dir;
    const std::string target = dir / "missing-folder/out.prom";
    try {
        zel::write_file_atomically(target, "x");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Cannot write " + target + " (opening the folder ", 0), 0u) << what;
        EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
        EXPECT_NE(what.find("the file is left as it was"), std::string::npos) << what;
    }
    EXPECT_TRUE(dir.names().empty());
}

TEST(DistinctRoots, KeepsTheFirstSpellingOfEachFolderInTheOrderGiven) {
    const scratch dir;
    ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "to-a").c_str()), 0);
    const std::vector<std::string> given = {
        dir / "b",
        dir / "a",
        dir / "a/",           // the same folder, another spelling
        dir / "to-a",         // the same folder through a link
        dir / "b/../a",       // and through ".."
        dir / "none",         // no folder: by its spelling
        dir / "none/",        // the same spelling once the separator goes
        dir / "other-none",
    };
    const std::vector<std::string> expected = {dir / "b", dir / "a", dir / "none", dir / "other-none"};
    EXPECT_EQ(zel::distinct_roots(given), expected);
    EXPECT_TRUE(zel::distinct_roots({}).empty());
}

TEST(AbsolutePath, PrefixesTheCurrentFolderAndDropsDotsAndSeparators) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    const struct {
        std::string given;
        std::string absolute;
    } cases[] = {
        {"/", "/"},
        {"/srv/a/", "/srv/a"},
        {"/srv/./a//b", "/srv/a/b"},
        {"/srv/a/../b", "/srv/b"},
        {"rel", here + "/rel"},
        {"./rel/", here + "/rel"},
    };
    for (const auto& c : cases) EXPECT_EQ(zel::absolute_path(c.given), c.absolute) << c.given;
}

}  // namespace
