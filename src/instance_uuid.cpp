// Reading, carrying over and creating an instance's UUID.
//
// The uuid file is created so that tools started together on a fresh
// instance agree on one UUID: the text goes to a new file beside `uuid`,
// which is then hard-linked to the name. The link fails when the name is
// already taken, so the first complete file wins, no reader ever sees a
// partly written one, and nothing is written through a link planted at the
// name. Every caller then returns what the file holds.
//
// On a file system without hard links (vfat, many FUSE and SMB mounts) the
// name itself is created exclusively and then written. A reader may then
// meet the file empty for a moment; a uuid file that is empty and was just
// created is waited for briefly instead of being called malformed.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <istream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/archive/text_iarchive.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <boost/uuid/uuid_serialize.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/error_code.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/util/unique_fd.hpp>

#include "input_file.hpp"

namespace tav {
namespace instance {
namespace {

// The most of the legacy file that is read. A legacy archive holding one
// UUID is well under a hundred bytes.
constexpr std::size_t max_legacy_size = 64 * 1024;

enum class read_result { unopenable, malformed, valid };

// Reads the UUID text form at the start of `path`. A folder counts as a file
// that cannot be opened; a FIFO or a device holds no UUID.
read_result read_uuid_file(const upath& path, boost::uuids::uuid& uuid) {
    detail::input_file file(path);
    if (!file.is_open() || file.type() == detail::input_file::kind::directory) {
        return read_result::unopenable;
    }
    if (file.type() != detail::input_file::kind::regular) return read_result::malformed;
    std::istream in(&file);
    boost::uuids::uuid read;
    in >> read;
    if (!in.good()) return read_result::malformed;
    uuid = read;
    return read_result::valid;
}

// How long a reader waits for the text of a uuid file that is empty and
// was created within this time (by a creator on a file system without hard
// links, which writes it right after creating it).
constexpr std::chrono::seconds settle_time{2};

// The length of a UUID's text form, which a creator writes in one piece.
constexpr off_t uuid_text_size = 36;

// What a reader saw of a file: whether it is regular, its size and when it
// was last modified.
struct file_mark {
    bool regular = false;
    off_t size = -1;
    timespec modified{};
};

file_mark mark_of(const upath& path) {
    struct stat st;
    file_mark mark;
    if (::stat(path.native().c_str(), &st) != 0) return mark;
    mark.regular = S_ISREG(st.st_mode);
    mark.size = st.st_size;
    mark.modified = st.st_mtim;
    return mark;
}

bool same_mark(const file_mark& a, const file_mark& b) {
    return a.regular == b.regular && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

// Whether a file is one that another caller may still be writing: regular,
// shorter than a UUID's text (empty, or read while its one write was under
// way) and modified within settle_time of now (either way, for a file
// server whose clock differs a little).
bool may_be_still_written(const file_mark& mark) {
    if (!mark.regular || mark.size >= uuid_text_size) return false;
    timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const long long age = static_cast<long long>(now.tv_sec) - static_cast<long long>(mark.modified.tv_sec);
    return age >= -settle_time.count() && age <= settle_time.count();
}

// read_uuid_file, waiting at most settle_time while the file is one that
// another caller has just created and not yet written in full. A malformed
// read is tried again when the file changed while it was read (its writer
// was under way), or when it is still short and new.
read_result read_settled_uuid_file(const upath& path, boost::uuids::uuid& uuid) {
    const auto deadline = std::chrono::steady_clock::now() + settle_time;
    for (;;) {
        const file_mark before = mark_of(path);
        const read_result result = read_uuid_file(path, uuid);
        if (result != read_result::malformed || std::chrono::steady_clock::now() >= deadline) return result;
        const file_mark after = mark_of(path);
        if (same_mark(before, after) && !may_be_still_written(after)) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The UUID of an older instance's .zel_uuid (a text archive holding one
// UUID), or false when there is none that can be used.
bool read_legacy_uuid(const upath& root, boost::uuids::uuid& uuid) {
    try {
        detail::input_file file(root / i18n::utf8_to_ustring(".zel_uuid"));
        if (!file.is_open() || file.type() != detail::input_file::kind::regular) return false;
        std::string data;
        for (;;) {
            const auto c = file.sbumpc();
            if (c == std::streambuf::traits_type::eof()) break;
            if (data.size() == max_legacy_size) return false;
            data.push_back(std::streambuf::traits_type::to_char_type(c));
        }
        if (file.read_error() != 0) return false;

        // The archive's header begins with the length of its signature, and
        // the archive sizes a string to that length before reading it; a
        // length longer than the file is refused here, as the archive would
        // refuse it once it had tried to allocate that much.
        std::istringstream header(data);
        std::size_t signature_length = 0;
        if (!(header >> signature_length) || signature_length > data.size()) return false;

        std::istringstream in(data);
        boost::archive::text_iarchive archive(in);
        boost::uuids::uuid read;
        archive >> read;
        uuid = read;
        return true;
    } catch (...) {
        // Whatever makes the legacy file unusable ends the attempt.
        return false;
    }
}

// Writes all of `text` to `fd`; false on failure.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether a failed link(2) says that the file system has no hard links
// (rather than that the name is taken or cannot be written).
bool links_unsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Creates `path` exclusively (never through a link) and writes `text` to
// it, flushed to disk. A file that cannot be written in full is removed
// again: it was this call's own.
void create_uuid_file(const upath& path, const std::string& text) {
    util::unique_fd fd(::open(path.native().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return;
    const bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    if (!fd.close() || !written) ::unlink(path.native().c_str());
}

// Stores `uuid` at `path` unless something is there already. The text goes
// to a new file beside it (never through a link), which is flushed to disk
// and then linked to the name; without hard links, the name is created
// exclusively instead. Failures are not reported: the caller reads back
// whatever is there.
void store_uuid_file(const upath& root, const upath& path, const boost::uuids::uuid& uuid) {
    const std::string text = boost::uuids::to_string(uuid);
    std::string temporary;
    util::unique_fd fd;
    // The temporary name is random, so that concurrent callers in one or
    // several processes never share one; a clash is simply retried.
    boost::uuids::random_generator names;
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temporary = (root / i18n::utf8_to_ustring(".uuid-" + boost::uuids::to_string(names()) + ".tmp"))
                        .native();
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd && errno != EEXIST) return;
    }
    if (!fd) return;
    const bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
    const bool closed = fd.close();
    const bool unsupported =
        written && closed && ::link(temporary.c_str(), path.native().c_str()) != 0 && links_unsupported(errno);
    ::unlink(temporary.c_str());
    if (unsupported) create_uuid_file(path, text);
}

}  // namespace

boost::system::error_code get_instance_uuid(const upath& root, boost::uuids::uuid& uuid,
                                            std::ostream& /*out*/, bool create) {
    const upath path = root / i18n::utf8_to_ustring("uuid");
    switch (read_settled_uuid_file(path, uuid)) {
        case read_result::valid: return error_code::success();
        case read_result::malformed: return error_code::instance_uuid_format_error();
        case read_result::unopenable: break;
    }
    if (!create) return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);

    boost::uuids::uuid chosen;
    if (!read_legacy_uuid(root, chosen)) {
        boost::uuids::random_generator_mt19937 generate;
        chosen = generate();
    }
    store_uuid_file(root, path, chosen);

    // Whoever stored the file first decides the UUID. When nothing could be
    // stored (a folder that cannot be written, a name taken by a link that
    // leads nowhere), the chosen UUID is still the answer.
    switch (read_settled_uuid_file(path, uuid)) {
        case read_result::valid: return error_code::success();
        case read_result::malformed: return error_code::instance_uuid_format_error();
        case read_result::unopenable: break;
    }
    uuid = chosen;
    return error_code::success();
}

}  // namespace instance
}  // namespace tav
