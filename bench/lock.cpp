// The instance mutex, next to the raw record locks it stands on.
//   lock_shared:    acquire_shared_scoped_lock + release
//                   vs fcntl read lock + unlock
//   lock_exclusive: exclusive lock (pending file written, then removed)
//                   vs fcntl write lock + open/write/close + unlink + unlock
// The raw locks use a file of their own: record locks belong to the
// process, so sharing the mutex's lock file would tie the two together.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <tav/instance/instance_mutex.hpp>

#include "support.hpp"

namespace {

using qozel_bench::scratch_dir;

// An fcntl lock request over the whole file.
bool raw_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// The raw side's lock file, opened for reading and writing.
class raw_lock_file {
public:
    explicit raw_lock_file(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    }
    ~raw_lock_file() { ::close(fd_); }
    raw_lock_file(const raw_lock_file&) = delete;
    raw_lock_file& operator=(const raw_lock_file&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

void lib_lock_shared(benchmark::State& state) {
    scratch_dir dir;
    tav::instance::instance_mutex mutex{tav::util::upath(dir.str())};
    for (auto _ : state) {
        auto lock = mutex.acquire_shared_scoped_lock();
        benchmark::DoNotOptimize(lock);
    }
}

void raw_lock_shared(benchmark::State& state) {
    scratch_dir dir;
    raw_lock_file file(dir.file("raw_lock"));
    for (auto _ : state) {
        if (!raw_lock(file.fd(), F_RDLCK)) {
            state.SkipWithError("read lock refused");
            break;
        }
        raw_lock(file.fd(), F_UNLCK);
    }
}

void lib_lock_exclusive(benchmark::State& state) {
    scratch_dir dir;
    tav::instance::instance_mutex mutex{tav::util::upath(dir.str())};
    const std::string operation = "STOP";
    const boost::posix_time::time_duration timeout = boost::posix_time::seconds(5);
    for (auto _ : state) {
        auto lock = mutex.acquire_exclusive_scoped_lock(operation, timeout);
        benchmark::DoNotOptimize(lock);
    }
}

void raw_lock_exclusive(benchmark::State& state) {
    scratch_dir dir;
    raw_lock_file file(dir.file("raw_lock"));
    const std::string pending = dir.file("raw_pending");
    const char text[] = "STOP\n";
    for (auto _ : state) {
        if (!raw_lock(file.fd(), F_WRLCK)) {
            state.SkipWithError("write lock refused");
            break;
        }
        const int fd = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            benchmark::DoNotOptimize(::write(fd, text, sizeof text - 1));
            ::close(fd);
        }
        ::unlink(pending.c_str());
        raw_lock(file.fd(), F_UNLCK);
    }
}

BENCHMARK(lib_lock_shared)->Name("lib/lock_shared")->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_lock_shared)->Name("raw/lock_shared")->Unit(benchmark::kMicrosecond);
BENCHMARK(lib_lock_exclusive)->Name("lib/lock_exclusive")->Unit(benchmark::kMicrosecond);
BENCHMARK(raw_lock_exclusive)->Name("raw/lock_exclusive")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qozel_bench::run_benchmarks(argc, argv); }
