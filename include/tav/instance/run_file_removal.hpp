// Removing a file of a server's run by its kind. A record, the start
// record, a PID file or a socket file is removed only when what is at its
// name is a regular file, a socket or a link (the link itself, never what it
// names); a folder, a FIFO or a device there is no file of the run, however
// it got that name, and is kept.
//
// Errors: a file kept for its kind comes back as a refusal in words; a
// removal the system refuses throws std::system_error, and purge_files
// throws run_files_kept_error for the files it kept.
//
// Thread rules: nothing here keeps state; the functions may be called from
// any thread.
#ifndef TAV_INSTANCE_RUN_FILE_REMOVAL_HPP
#define TAV_INSTANCE_RUN_FILE_REMOVAL_HPP

#include <string>
#include <system_error>
#include <vector>

#include <tav/instance/diagnosis.hpp>
#include <tav/instance/export.hpp>

namespace tav {
namespace instance {

// Tells why `f`, a file of the instance whose root is `root`, may not be
// removed as a file of the run: "PATH (WHAT) is a folder|FIFO|character
// device|block device|... and is kept", or that it lies behind a link below
// the root (its folder is reached through one); an empty text when it is a
// regular file, a socket or a link, or is gone.
TAV_INSTANCE_API std::string run_file_refusal(const run_file& f, const util::upath& root);

// Removes `f` when run_file_refusal allows it, looking at it and removing it
// through its folder's descriptor (opened as open_instance_file opens it, no
// link followed below the root). Returns true when it was removed or was
// gone already, false with `refusal` set when it was kept. Throws
// std::system_error naming the file when the removal itself fails.
TAV_INSTANCE_API bool remove_run_file(const run_file& f, const util::upath& root, std::string& refusal);

// Thrown by purge_files when some files were kept for their kind: what()
// names each kept one and its kind, deleted() lists those it removed (or,
// in a dry run, would remove) before and after, kept() those it kept.
class TAV_INSTANCE_API run_files_kept_error : public std::system_error {
public:
    run_files_kept_error(std::vector<run_file> deleted, std::vector<run_file> kept, const std::string& what);
    ~run_files_kept_error() override;
    const char* what() const noexcept override;

    // The files removed.
    const std::vector<run_file>& deleted() const noexcept { return deleted_; }
    // The files kept.
    const std::vector<run_file>& kept() const noexcept { return kept_; }

private:
    std::vector<run_file> deleted_;
    std::vector<run_file> kept_;
    std::string text_;
};

}  // namespace instance
}  // namespace tav

#endif
