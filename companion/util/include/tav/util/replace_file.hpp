// Replacing a file whole: the new content goes to a temporary file made in
// the target's folder (through one descriptor of that folder, with
// O_EXCL), which is then renamed over the target, so that a reader sees the
// old content or the new and never part of either. How much of it must
// survive a crash of the machine is the caller's explicit choice, and so is
// whether anything but a regular file at the name may be replaced.
//
// Thread rules: replace_file may be called from any thread. Calls that
// replace one target at the same time each leave a whole file there (the
// last rename wins); each makes a temporary file of its own.
//
// A failure throws replace_file_error, a std::system_error that says which
// step failed; the target is then left as it was and the temporary file is
// removed.
#ifndef TAV_UTIL_REPLACE_FILE_HPP
#define TAV_UTIL_REPLACE_FILE_HPP

#include <sys/types.h>

#include <string>
#include <system_error>

#include <tav/util/export.hpp>
#include <tav/util/upath.hpp>

namespace tav {
namespace util {
namespace filesystem {

// What reaches the disk before replace_file returns.
enum class durability {
    // Nothing is synced: after a crash of the machine the name may hold the
    // old content, the new, or a file cut short.
    none,
    // The new file is synced before the rename: after a crash the name holds
    // the old content or the whole new one.
    file,
    // The file is synced before the rename and the folder after it, so the
    // replacement itself survives a crash. A folder that cannot be synced
    // once the rename is done is no failure: the new file is in place.
    file_and_folder,
};

// What may be at the target's name to be replaced.
enum class replaceable {
    // Whatever is there (a link, a FIFO, another user's file) is replaced by
    // the rename; a link is never followed.
    anything,
    // Only a regular file: anything else at the name is refused before a
    // temporary file is made, and looked at again just before the rename.
    regular_file,
};

// How the mode of the new file is taken.
enum class mode_rule {
    // The mode given, less the process's umask (as open(2) makes a file).
    less_umask,
    // Exactly the mode given, whatever the umask.
    exact,
};

// The choices of one replacement.
struct replace_options {
    // What is synced.
    durability durable = durability::none;
    // What may be replaced.
    replaceable target = replaceable::anything;
    // The permission bits of the new file.
    mode_t mode = 0644;
    // Whether the umask applies to them.
    mode_rule mode_taken = mode_rule::less_umask;
};

// The step of a replacement that failed.
enum class replace_step {
    naming,          // the path names no file in a folder (empty, ".", "..", a trailing "/")
    refusing,        // something other than a regular file is at the name (replaceable::regular_file)
    opening_folder,  // the target's folder cannot be opened
    creating,        // no temporary file can be made in the folder
    setting_mode,    // the temporary file's mode cannot be set (mode_rule::exact)
    writing,         // the content cannot be written to the temporary file
    syncing,         // the temporary file cannot be synced
    closing,         // closing the temporary file reports an error
    renaming,        // the temporary file cannot be renamed over the target
};

// The failure of replace_file: the error code is the system's reason, and
// the members say where it happened, so that a caller can word its own
// message. The target is left as it was, and no temporary file remains.
class TAV_UTIL_API replace_file_error : public std::system_error {
public:
    // Makes the error of `step` with the system error `err`; `what` is the
    // message's first part.
    replace_file_error(replace_step step, int err, const std::string& what, std::string folder,
                       std::string temporary, mode_t found);
    // Destroys the error.
    ~replace_file_error() override;

    // Returns the step that failed.
    replace_step step() const noexcept { return step_; }
    // Returns the target's folder as the path names it ("." when the path
    // has no folder part).
    const std::string& folder() const noexcept { return folder_; }
    // Returns the temporary file's name in that folder, the last one tried
    // when none could be made; empty when the step came before it.
    const std::string& temporary() const noexcept { return temporary_; }
    // Returns the st_mode of what was found at the name for
    // replace_step::refusing, and 0 for every other step.
    mode_t found() const noexcept { return found_; }

private:
    replace_step step_;
    std::string folder_;
    std::string temporary_;
    mode_t found_;
};

// Replaces the file at `path` with `text`: a temporary file ".NAME.XXXXXX"
// (six random hexadecimal digits, never an existing file or link) is made in
// the folder of `path` with the options' mode, written, synced as the
// options' durability asks, closed and renamed over `path`. The folder is
// opened once and every step works through that descriptor. Throws
// replace_file_error on a failure, after removing the temporary file.
TAV_UTIL_API void replace_file(const upath& path, const std::string& text, const replace_options& options);

}  // namespace filesystem
}  // namespace util
}  // namespace tav

#endif
