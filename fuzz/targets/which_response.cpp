// Fuzzes the reading of the HTTP response of Controller::which: the bytes
// arrive as a stream in pieces whose sizes the first byte chooses, go
// through a response buffer of the size which uses, and are read as header
// lines and a body. The reader gives a body of exactly the announced length
// or fails with std::runtime_error (which a system error is, for a response
// that ends too early) or boost::bad_lexical_cast (a Content-Length that is
// not a number); memory stays within the response bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include "which_response.hpp"

namespace td = tav::instance::detail;

namespace {

// Bytes in memory as a blocking read stream, at most `piece` per read, then
// end of file.
class memory_stream {
public:
    memory_stream(const std::uint8_t* data, std::size_t size, std::size_t piece)
        : data_(data), size_(size), piece_(piece) {}

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        if (offset_ == size_) {
            ec = boost::asio::error::eof;
            return 0;
        }
        std::size_t done = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const boost::asio::mutable_buffer b = *it;
            const std::size_t n = std::min({b.size(), size_ - offset_, piece_ - done});
            std::copy(data_ + offset_, data_ + offset_ + n, static_cast<std::uint8_t*>(b.data()));
            offset_ += n;
            done += n;
            if (done == piece_ || offset_ == size_) break;
        }
        ec = boost::system::error_code();
        return done;
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec, "read_some");
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t piece_;
    std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    memory_stream stream(data + 1, size - 1, piece == 64 ? 65536 : piece);
    boost::asio::streambuf buffer(td::max_response_header_bytes);
    try {
        int length = 0;
        const bool announced = td::read_response_headers(stream, buffer, length);
        if (buffer.size() > td::max_response_header_bytes) std::abort();
        if (!announced) return 0;
        const std::string body = td::read_response_body(stream, buffer, length);
        if (length < 0 || body.size() != static_cast<std::size_t>(length) ||
            body.size() > static_cast<std::size_t>(td::max_response_body_bytes))
            std::abort();
    } catch (const std::runtime_error&) {
    } catch (const boost::bad_lexical_cast&) {
    }
    return 0;
}
