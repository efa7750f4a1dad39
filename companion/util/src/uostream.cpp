// Progress-line output on UTF-16 streams, and a UTF-8 stream on a file
// descriptor.
#include <tav/util/uostream.hpp>

#include <unistd.h>

#include <cerrno>
#include <string>

#include <tav/i18n/convert.hpp>

namespace tav {
namespace util {

// A null stream means no output, so callers need no check of their own. The flush makes each line
// appear at once.
void write_line(uostream* out, const std::u16string& text) {
    if (out == nullptr) return;
    out->write(text.data(), static_cast<std::streamsize>(text.size()));
    out->put(u'\n');
    out->flush();
}

std::u16string to_ustring(long long value) { return i18n::ascii_to_ustring(std::to_string(value)); }

std::u16string to_ustring(unsigned long long value) {
    return i18n::ascii_to_ustring(std::to_string(value));
}

utf8_fd_streambuf::utf8_fd_streambuf(int fd) : fd_(fd) {}

utf8_fd_streambuf::~utf8_fd_streambuf() {
    // A destructor never throws; what cannot be written is dropped.
    flush_bytes();
}

// A single unit takes the same path as a block, so surrogate pairing also works across put()
// calls. For eof there is nothing to store, and not_eof reports success.
utf8_fd_streambuf::int_type utf8_fd_streambuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char16_t c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
}

std::streamsize utf8_fd_streambuf::xsputn(const char16_t* s, std::streamsize n) {
    std::u16string chunk;
    chunk.reserve(static_cast<std::size_t>(n) + 1);
    // A high surrogate held back by the previous write goes in front, so a pair split over two
    // writes converts as one character: D83D, then DE00, gives the bytes F0 9F 98 80.
    if (pending_high_ != 0) {
        chunk.push_back(pending_high_);
        pending_high_ = 0;
    }
    chunk.append(s, static_cast<std::size_t>(n));
    // A high surrogate at the end may be completed by the next write.
    if (!chunk.empty() && chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) {
        pending_high_ = chunk.back();
        chunk.pop_back();
    }
    bytes_ += i18n::ustring_to_utf8(chunk);
    // Bytes collect until there are at least 4096, so a write error may only show in a later call
    // or in sync().
    if (bytes_.size() >= 4096 && !flush_bytes()) return 0;
    return n;
}

int utf8_fd_streambuf::sync() { return flush_bytes() ? 0 : -1; }

// write() may take only part of the bytes, so the loop goes on from `done`, and an interrupted
// call is repeated. On any other failure the buffer is emptied too, so a later flush does not send
// the same bytes again.
bool utf8_fd_streambuf::flush_bytes() {
    std::size_t done = 0;
    while (done < bytes_.size()) {
        const ssize_t w = ::write(fd_, bytes_.data() + done, bytes_.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            bytes_.clear();
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    bytes_.clear();
    return true;
}

// The base is built before buf_, so it starts without a buffer; rdbuf() then attaches buf_ and
// clears the error state that the null buffer set.
utf8_fd_ostream::utf8_fd_ostream(int fd) : uostream(nullptr), buf_(fd) { rdbuf(&buf_); }

utf8_fd_ostream::~utf8_fd_ostream() { buf_.pubsync(); }

}  // namespace util
}  // namespace tav
