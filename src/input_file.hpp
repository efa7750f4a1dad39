// A small input file for the identity-file readers: opened without blocking
// (a FIFO or a device at a file's name never stalls a tool), typed with
// fstat, and read through a stream buffer that records a read error instead
// of hiding it.
//
// Thread rules: one object is used from one thread at a time.
#ifndef TAV_INSTANCE_SRC_INPUT_FILE_HPP
#define TAV_INSTANCE_SRC_INPUT_FILE_HPP

#include <cstddef>
#include <memory>
#include <streambuf>
#include <string>

#include <tav/instance/types.hpp>
#include <tav/util/unique_fd.hpp>

namespace tav {
namespace instance {
namespace detail {

class input_file : public std::streambuf {
public:
    // What is at the path once it is open.
    enum class kind { regular, directory, other };

    // Opens `path` for reading (following links) without blocking; reads
    // it `read_size` bytes at a time.
    explicit input_file(const upath& path, std::size_t read_size = 512);
    ~input_file() override;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    // Whether the open succeeded; otherwise open_error() holds its errno.
    bool is_open() const { return static_cast<bool>(fd_); }
    int open_error() const { return open_error_; }

    // The type of the open file; `other` when fstat fails.
    kind type() const { return kind_; }

    // The size of a regular file when it was opened.
    std::size_t size() const { return size_; }

    // The errno of the read that failed, 0 while none has.
    int read_error() const { return read_error_; }

protected:
    int_type underflow() override;

private:
    util::unique_fd fd_;
    int open_error_ = 0;
    int read_error_ = 0;
    kind kind_ = kind::other;
    std::size_t size_ = 0;
    std::size_t read_size_;
    std::unique_ptr<char[]> buffer_;
};

// Reads at most `limit` bytes from the start of the regular file at `path`
// (links followed, opened without blocking) into `content`, and tells in
// `whole` whether that is all of it. Returns false, with `content` empty,
// when nothing can be read: the file cannot be opened, is not a regular file
// (a FIFO, a device, a folder), or a read fails.
bool read_regular_file_start(const upath& path, std::size_t limit, std::string& content, bool& whole);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
