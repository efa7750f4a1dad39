// uostream: the UTF-16 output stream that progress lines are written to,
// the helper that writes one such line, and a concrete uostream that writes
// UTF-8 to a file descriptor (a tool points it at standard error).
//
// Thread rules: a stream is used from one thread at a time.
//
// libstdc++ has no ctype<char16_t> facet, so std::endl and formatted
// insertion of numbers fail on a uostream; write_line uses only
// unformatted output and is the one way the libraries write to it.
#ifndef TAV_UTIL_UOSTREAM_HPP
#define TAV_UTIL_UOSTREAM_HPP

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include <tav/util/export.hpp>

namespace tav {
namespace util {

using uostream = std::basic_ostream<char16_t>;

// Writes `text`, a line end and a flush to `out`; does nothing when `out`
// is null.
TAV_UTIL_API void write_line(uostream* out, const std::u16string& text);

// The decimal text of a number, as UTF-16 (for error values in lines).
TAV_UTIL_API std::u16string to_ustring(long long value);
TAV_UTIL_API std::u16string to_ustring(unsigned long long value);

// A stream buffer that encodes the UTF-16 it receives as UTF-8 and writes
// it to a file descriptor, which it does not own.
class TAV_UTIL_API utf8_fd_streambuf : public std::basic_streambuf<char16_t> {
public:
    explicit utf8_fd_streambuf(int fd);
    ~utf8_fd_streambuf() override;

    utf8_fd_streambuf(const utf8_fd_streambuf&) = delete;
    utf8_fd_streambuf& operator=(const utf8_fd_streambuf&) = delete;

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char16_t* s, std::streamsize n) override;
    int sync() override;

private:
    bool flush_bytes();

    int fd_;
    char16_t pending_high_ = 0;  // a high surrogate waiting for its partner
    std::string bytes_;
};

// A uostream that writes UTF-8 to a file descriptor (2 for standard error).
class TAV_UTIL_API utf8_fd_ostream : public uostream {
public:
    explicit utf8_fd_ostream(int fd);
    ~utf8_fd_ostream() override;

private:
    utf8_fd_streambuf buf_;
};

}  // namespace util
}  // namespace tav

#endif
