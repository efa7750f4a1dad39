// Small scoped fixtures for tests: a temporary folder, file helpers, and a
// check of an exception's type and exact message together.
#ifndef QOZEL_TESTS_SUPPORT_FIXTURES_HPP
#define QOZEL_TESTS_SUPPORT_FIXTURES_HPP

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <tav/util/upath.hpp>

namespace qozel_test {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qozel-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // Folders made read-only by a test must be writable again to empty them.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(path_.c_str(), 0700);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder's path.
    const std::string& str() const { return path_; }
    // The folder as a upath.
    tav::util::upath upath() const { return tav::util::upath(path_); }
    // A path inside the folder.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes `content` to `path`, creating or truncating it.
inline void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The whole content of `path`; throws when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether anything (a link included) is at `path`.
inline bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace qozel_test

// Checks that `statement` throws exactly `type` (or a class derived from it)
// with what() equal to `message`.
#define EXPECT_THROW_MSG(statement, type, message)                                    \
    do {                                                                               \
        try {                                                                          \
            statement;                                                                 \
            ADD_FAILURE() << "expected " #type " with message: " << (message);         \
        } catch (const type& e_) {                                                     \
            EXPECT_EQ(std::string(message), std::string(e_.what()));                   \
        } catch (const std::exception& other_) {                                       \
            ADD_FAILURE() << "expected " #type ", got another exception: " << other_.what(); \
        }                                                                              \
    } while (0)

#endif
