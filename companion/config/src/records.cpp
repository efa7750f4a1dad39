// The control endpoint and master PID records: reading them, and writing
// them through a new file renamed over the name.
#include "text.hpp"
#include <tav/config/records.hpp>
#include <tav/util/filesystem.hpp>
#include <tav/util/process.hpp>
#include <tav/util/replace_file.hpp>
#include <tav/util/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/asio/ip/address.hpp>

namespace tav {
namespace config {
namespace {

// Records are one short line; anything longer is not a record.
constexpr std::size_t record_size_limit = 4096;

using detail::is_blank;
using detail::trimmed;

// The trimmed content of a record. A link at the name is not followed and
// only a regular file counts (O_NONBLOCK keeps a FIFO planted there from
// stalling the read). Throws std::runtime_error naming the file.
// A record below the instance root is reached with no link followed at any
// step (util::filesystem::open_below).
std::string read_record(const util::upath& root, const util::upath& path, const char* what) {
    // The record's description is only put together for a failure.
    const auto shown = [&]() { return std::string(what) + " '" + path.utf8() + "'"; };
    const util::unique_fd file(root.empty()
                                   ? ::open(path.native().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                                   : util::filesystem::open_below(root, path, O_RDONLY | O_NONBLOCK));
    if (!file) {
        const int err = errno;
        throw std::runtime_error("cannot open the " + shown() + ": " + std::strerror(err));
    }
    const int fd = file.get();
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw std::runtime_error("the " + shown() + " is not a regular file");
    }
    std::string content;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            throw std::runtime_error("cannot read the " + shown() + ": " + std::strerror(err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        if (content.size() > record_size_limit) throw std::runtime_error("the " + shown() + " is too long");
        // Once the whole size that fstat gave is in, the file has been read
        // as it was then; asking for the end costs another system call.
        if (content.size() == static_cast<std::size_t>(st.st_size)) break;
    }
    content = trimmed(content);
    if (content.find('\n') != std::string::npos) {
        throw std::runtime_error("the " + shown() + " holds more than one line");
    }
    return content;
}

bool parse_decimal(const std::string& s, unsigned long max, unsigned long& out) {
    if (s.empty() || s.size() > 10) return false;
    unsigned long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e) {
    const std::string address = e.address().to_string();
    return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port()) + "\n";
}

// Writes the record and returns its path, for the scoped_file base.
util::upath write_record(const util::upath& path, const std::string& text) {
    write_file_replacing(path, text);
    return path;
}

[[noreturn]] void fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

boost::asio::ip::tcp::endpoint read_control_endpoint(const ServerSettings& settings) {
    const util::upath path = settings.control_endpoint_path();
    const std::string text = read_record(settings.root(), path, "control endpoint record");
    const auto malformed = [&path]() {
        return std::runtime_error("the control endpoint record '" + path.utf8() +
                                  "' does not hold ADDRESS:PORT with a port from 1 to 65535");
    };
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw malformed();
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned long port = 0;
    if (!parse_decimal(text.substr(colon + 1), 65535, port) || port == 0) throw malformed();
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
    if (ec) throw malformed();
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::uint32_t read_master_pid(const ServerSettings& settings) {
    const util::upath path = settings.master_pid_path();
    const std::string text = read_record(settings.root(), path, "master PID record");
    unsigned long pid = 0;
    if (!parse_decimal(text, util::process::largest_pid, pid) || pid == 0) {
        throw std::runtime_error("the master PID record '" + path.utf8() +
                                 "' does not hold a process ID from 1 to " +
                                 std::to_string(util::process::largest_pid));
    }
    return static_cast<std::uint32_t>(pid);
}

void write_file_replacing(const util::upath& path, const std::string& text) {
    // Whatever had the name (a link, another user's file) is replaced by the
    // rename without being looked through; nothing is synced, since a record
    // lost to a crash of the machine belongs to a run that is gone too.
    namespace ufs = util::filesystem;
    try {
        ufs::replace_file(path, text, ufs::replace_options{});
    } catch (const ufs::replace_file_error& e) {
        switch (e.step()) {
            case ufs::replace_step::opening_folder:
            case ufs::replace_step::creating:
                fail(e.code().value(), "cannot create a file beside \"" + path.utf8() + "\"");
            case ufs::replace_step::renaming: fail(e.code().value(), "cannot replace \"" + path.utf8() + "\"");
            default: fail(e.code().value(), "cannot write \"" + path.utf8() + "\"");
        }
    }
}

scoped_control_endpoint_file::scoped_control_endpoint_file(const ServerSettings& settings,
                                                           const boost::asio::ip::tcp::endpoint& endpoint)
    : util::filesystem::scoped_file(write_record(settings.control_endpoint_path(), endpoint_text(endpoint))) {}

scoped_master_pid_file::scoped_master_pid_file(const ServerSettings& settings, const unsigned int& pid)
    : util::filesystem::scoped_file(write_record(settings.master_pid_path(), std::to_string(pid) + "\n")) {}

}  // namespace config
}  // namespace tav
