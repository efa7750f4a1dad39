// A non-blocking, typed input file for the identity-file readers.
#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tav {
namespace instance {
namespace detail {

input_file::input_file(const upath& path, std::size_t read_size)
    : read_size_(read_size == 0 ? 1 : read_size), buffer_(new char[read_size_]) {
    fd_.reset(::open(path.native().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd_) {
        open_error_ = errno;
        return;
    }
    struct stat st;
    if (::fstat(fd_.get(), &st) == 0) {
        if (S_ISREG(st.st_mode)) {
            kind_ = kind::regular;
            size_ = static_cast<std::size_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            kind_ = kind::directory;
        }
    }
}

input_file::~input_file() = default;

input_file::int_type input_file::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!fd_ || read_error_ != 0) return traits_type::eof();
    ssize_t n;
    do {
        n = ::read(fd_.get(), buffer_.get(), read_size_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        read_error_ = errno;
        return traits_type::eof();
    }
    if (n == 0) return traits_type::eof();
    setg(buffer_.get(), buffer_.get(), buffer_.get() + n);
    return traits_type::to_int_type(*gptr());
}

bool read_regular_file_start(const upath& path, std::size_t limit, std::string& content, bool& whole) {
    content.clear();
    whole = false;
    input_file file(path);
    if (!file.is_open() || file.type() != input_file::kind::regular) return false;
    for (;;) {
        // Once the whole size that the file had when it was opened is in,
        // it has been read as it was then; asking for the end costs
        // another system call.
        if (content.size() == file.size() && file.size() <= limit && file.in_avail() == 0) break;
        const auto c = file.sbumpc();
        if (c == std::streambuf::traits_type::eof()) break;
        if (content.size() == limit) return true;  // more follows
        content.push_back(std::streambuf::traits_type::to_char_type(c));
    }
    if (file.read_error() != 0) {
        content.clear();
        return false;
    }
    whole = true;
    return true;
}

}  // namespace detail
}  // namespace instance
}  // namespace tav
