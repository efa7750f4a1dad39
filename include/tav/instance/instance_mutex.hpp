// The instance mutex: an advisory file lock over an instance folder that
// serialises administrative operations across processes. Any number of
// processes hold the shared lock together; one holds the exclusive lock and
// records the name of its operation in the pending file while it does.
//
// Writers are not starved by readers: a process that waits for the
// exclusive lock announces its intent with a write lock on one byte of
// ROOT/.zel_lock past the range both locks cover, and a new shared request
// that sees another process's intent yields to it. The holders of both
// locks, and who waits to write, are told by lock_holders().
//
// Nobody who may not write the instance can hold up its writers: the lock
// file is readable and writable only by the classes (owner, group, others)
// that may write the instance folder. A caller that only reads the instance
// may open the mutex with lock_access::reading: where the lock file cannot
// be opened for writing (a user who may only read the instance, a read-only
// mount) it then goes on without any lock, and state() says so.
//
// Errors: the mutex throws: interprocess_exception when the lock file
// cannot be made, opened or locked, and ping_pending_operation_error when
// another operation holds the lock past the caller's wait. Releasing a lock
// never throws.
//
// Thread rules: none within a process. POSIX record locks belong to the
// process, so threads of one process get no exclusion from each other; use
// one instance_mutex per instance root per process, from one thread at a
// time. Lock objects refer to the mutex, which must outlive them.
#ifndef TAV_INSTANCE_INSTANCE_MUTEX_HPP
#define TAV_INSTANCE_INSTANCE_MUTEX_HPP

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/file_lock.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>
#include <boost/optional.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// How an instance_mutex opens the lock file.
enum class lock_access {
    // For reading and writing, as both locks need; the constructor throws
    // when the lock file cannot be opened so.
    read_write,
    // For a caller that only takes the shared lock: the lock file is opened
    // for reading and writing when it can be; else the mutex goes without
    // the lock, so that a reader who may not write holds up no writer.
    reading,
};

// How the lock file of an instance_mutex is open.
enum class lock_file_state {
    read_write,  // both locks can be taken
    read_only,   // the lock file may not be opened for writing: no lock is taken
    absent,      // no lock file, and none can be made: no lock is taken
};

// The exclusive lock on an instance, held while the object lives; the
// pending file names the operation meanwhile.
class TAV_INSTANCE_API exclusive_lock {
public:
    // Takes the exclusive lock, waiting until `deadline` at most, and writes
    // `operation` and a line feed to the pending file. Throws
    // ping_pending_operation_error when the lock is not obtained in time.
    exclusive_lock(const std::string& operation, boost::interprocess::file_lock& lock,
                   const upath& pending_path, const boost::posix_time::ptime& deadline);

    // Removes the pending file, then releases the lock; never throws.
    ~exclusive_lock();

    exclusive_lock(const exclusive_lock&) = delete;
    exclusive_lock& operator=(const exclusive_lock&) = delete;

private:
    boost::interprocess::scoped_lock<boost::interprocess::file_lock> lock_;
    upath pending_path_;
};

// One process that holds, or waits for, a lock on an instance.
struct lock_holder {
    long pid = 0;         // the process
    bool writes = false;  // it holds the exclusive lock (else a shared one)
    bool waits = false;   // it waits for the exclusive lock (its intent)
};

// The other processes that hold a lock on the instance at `root` or wait for
// its exclusive lock: the writer first, then the readers, then those that
// wait. One lock request on the lock file tells whether there are any; only
// then is the kernel's table of locks read, which holds up every lock
// request on the host while it is read. The request goes through the
// descriptor of an instance_mutex of this process on that root; a process
// with none opens the file for that moment, which would drop a record lock
// that the process took on the file by any other means than a mutex.
TAV_INSTANCE_API std::vector<lock_holder> lock_holders(const upath& root);

// The holders in words, for a busy report: "process 12 writes (STOP),
// processes 13 and 14 read, process 15 waits to write"; empty when there
// are none.
TAV_INSTANCE_API std::string lock_holders_text(const std::vector<lock_holder>& holders,
                                               const boost::optional<std::string>& operation);

class TAV_INSTANCE_API instance_mutex {
public:
    // The shared lock object handed out by acquire_shared_scoped_lock.
    typedef boost::interprocess::sharable_lock<boost::interprocess::file_lock> shared_lock;

    // Creates ROOT/.zel_lock when missing and opens it. Throws
    // boost::interprocess::interprocess_exception when it cannot be opened
    // for reading and writing.
    explicit instance_mutex(const upath& root);

    // Opens the lock file of ROOT as `access` says; with lock_access::
    // read_write this is the constructor above. Both throw
    // boost::interprocess::interprocess_exception carrying the lock file's
    // path as boost::errinfo_file_name when it cannot be opened as needed.
    instance_mutex(const upath& root, lock_access access);

    // Closes the lock file, which releases every lock the mutex holds.
    ~instance_mutex();

    instance_mutex(const instance_mutex&) = delete;
    instance_mutex& operator=(const instance_mutex&) = delete;

    // Takes the shared lock without waiting, or joins the one this mutex
    // already hands out. Throws ping_pending_operation_error when another
    // process holds the exclusive lock or waits for it (its intent; the
    // text then names that process), and std::runtime_error when this
    // mutex's exclusive lock is alive. When state() is not read_write it
    // returns an object that owns no lock.
    std::shared_ptr<shared_lock> acquire_shared_scoped_lock();

    // Takes the exclusive lock, waiting at most `timeout` (measured on the
    // monotonic clock) with the intent announced meanwhile, and records
    // `operation` in the pending file. Throws ping_pending_operation_error
    // when the lock is not obtained in time (its text names a reader when
    // only readers were in the way), and std::runtime_error when a
    // lock of this mutex is alive. Throws interprocess_exception, carrying
    // the lock file's path and the reason it could not be opened for
    // writing, when state() is not read_write.
    std::shared_ptr<exclusive_lock> acquire_exclusive_scoped_lock(
        const std::string& operation, const boost::posix_time::time_duration& timeout);

    // How the lock file is open.
    lock_file_state state() const { return state_; }

    // Why the lock file is not open for reading and writing (the failed
    // open's or creation's system error); zero when it is.
    int state_reason() const { return state_reason_; }

    // The path of the lock file.
    const upath& lock_path() const { return lock_path_; }

private:
    std::weak_ptr<shared_lock> shared_;
    std::weak_ptr<exclusive_lock> exclusive_;
    upath lock_path_;
    boost::interprocess::file_lock file_lock_;
    upath pending_path_;
    upath intent_path_;  // unused: the intent lives in the lock file
    lock_file_state state_ = lock_file_state::read_write;
    int state_reason_ = 0;
};

}  // namespace instance
}  // namespace tav

#endif
