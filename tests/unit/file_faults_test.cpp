// File-system faults at the fixed-name files of an instance: symbolic links
// planted at each name (dangling, or leading to a real file elsewhere), a
// FIFO or /dev/zero at each name, and permission failures for an
// unprivileged user. Through a Controller's whole life (construction, both
// locks, ping, kill, purge) a planted link's target is never created,
// truncated, written or removed, and nothing waits on a FIFO or reads a
// device without end.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <tav/instance/Controller.hpp>
#include <tav/util/sysdep.hpp>

#include "support/child.hpp"
#include "support/elapsed.hpp"
#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include "support/named_process.hpp"
#include "support/script_server.hpp"

namespace {

namespace ti = tav::instance;
namespace pt = boost::posix_time;
using qozel_test::Child;
using qozel_test::TempDir;
using std::chrono::milliseconds;

const std::string sample_uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// Stands for the master's PID in a name.
const std::string pid_mark = "PID";

// The fixed names inside an instance that the library reads, writes or
// removes, with the master's socket file and the PID files.
const std::vector<std::string> fixed_names = {
    ".zel_lock",         ".zel_pending",          "uuid",           ".zel_uuid",
    ".zel_version",      "config/main_config",    ".zel_last_started", ".zel_control_endpoint",
    ".zel_master_pid",   ".zel_socket/vornell-tav-local-socket." + pid_mark + ".0",
    "run/worker_1.pid",  "run/logger.pid"};

std::string with_pid(std::string name, long pid) {
    const auto at = name.find(pid_mark);
    if (at != std::string::npos) name.replace(at, pid_mark.size(), std::to_string(pid));
    return name;
}

// An instance whose server looks as if it had died: records naming a port
// where nothing listens and the decoy `pid` as the master, the decoy in the
// worker and logger PID files, a socket file, and this host as the last one
// it started on.
void lay_out_instance(const TempDir& dir, long pid) {
    using qozel_test::write_file;
    write_file(dir.file(".zel_version"), "1.0\n");
    write_file(dir.file("config/main_config"), "--pid-root run\n");
    write_file(dir.file(".zel_control_endpoint"),
               "127.0.0.1:" + std::to_string(qozel_test::unused_port()) + "\n");
    write_file(dir.file(".zel_master_pid"), std::to_string(pid) + "\n");
    write_file(dir.file(".zel_last_started"), tav::util::sysdep::host_signature());
    write_file(dir.file("run/worker_1.pid"), std::to_string(pid) + "\n");
    write_file(dir.file("run/logger.pid"), std::to_string(pid) + "\n");
    write_file(dir.file(".zel_socket/vornell-tav-local-socket." + std::to_string(pid) + ".0"), "");
}

// What a real target of a link at `name` holds: something the library
// would accept, so that the rest of the life runs on.
std::string target_content(const std::string& name, long pid) {
    if (name == "uuid") return sample_uuid;
    if (name == ".zel_version") return "1.0\n";
    if (name == "config/main_config") return "--pid-root run\n";
    if (name == ".zel_master_pid" || name.compare(0, 4, "run/") == 0) return std::to_string(pid) + "\n";
    if (name == ".zel_last_started") return tav::util::sysdep::host_signature();
    return "precious " + name + "\n";
}

// A Controller's whole life on `root`; one line per step with its outcome.
std::string live_through(const tav::util::upath& root) {
    std::ostringstream log;
    const auto step = [&log](const char* what, const std::function<void()>& body) {
        try {
            body();
            log << what << ": ok\n";
        } catch (const std::exception& e) {
            log << what << ": " << e.what() << "\n";
        }
    };
    boost::asio::io_service io;
    std::unique_ptr<ti::Controller> c;
    step("construct", [&] { c.reset(new ti::Controller(io, root, nullptr)); });
    if (!c) return log.str();
    step("shared lock", [&] { c->acquire_exclusive_shared_lock(); });
    step("exclusive lock", [&] { c->acquire_exclusive_scoped_lock("STOP", pt::seconds(1)); });
    step("ping", [&] { c->ping(); });
    step("kill", [&] { c->kill(); });
    step("purge", [&] { c->purge(); });
    c.reset();
    return log.str();
}

struct FileState {
    bool there = false;
    ino_t inode = 0;
    timespec modified{};
    std::string content;
};

FileState state_of(const std::string& path) {
    FileState s;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.there = true;
    s.inode = st.st_ino;
    s.modified = st.st_mtim;
    s.content = qozel_test::read_file(path);
    return s;
}

// --- symbolic links --------------------------------------------------------

struct LinkCase {
    std::string name;
    bool dangling;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name << (c.dangling ? " (dangling)" : " (to a file)"); }

class PlantedLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(PlantedLink, ItsTargetIsNeverCreatedTruncatedWrittenOrRemoved) {
    const LinkCase& link = GetParam();
    qozel_test::NamedProcess decoy("decoy_app");
    TempDir instance;
    TempDir elsewhere;
    lay_out_instance(instance, decoy.pid());

    const std::string target = elsewhere.file("target");
    if (!link.dangling) qozel_test::write_file(target, target_content(link.name, decoy.pid()));
    const FileState before = state_of(target);
    const std::string at = instance.file(with_pid(link.name, decoy.pid()));
    ::unlink(at.c_str());
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    ASSERT_EQ(0, ::symlink(target.c_str(), at.c_str()));

    const std::string log = live_through(instance.upath());
    SCOPED_TRACE(log);
    // The life ran as far as the link lets it: a lock file that is a link
    // (never followed) or a dangling version file ends it at construction,
    // otherwise it ran through.
    const bool ends_at_construction = link.name == ".zel_lock" || (link.dangling && link.name == ".zel_version");
    EXPECT_EQ(ends_at_construction, log.find("construct: ok\n") == std::string::npos);

    const FileState after = state_of(target);
    ASSERT_EQ(before.there, after.there) << "the target was created or removed";
    if (after.there) {
        EXPECT_EQ(before.inode, after.inode);
        EXPECT_EQ(before.content, after.content);
        EXPECT_EQ(before.modified.tv_sec, after.modified.tv_sec);
        EXPECT_EQ(before.modified.tv_nsec, after.modified.tv_nsec);
    }
    EXPECT_EQ(link.dangling ? std::vector<std::string>{} : std::vector<std::string>{"target"}, [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(elsewhere.str()))
            names.push_back(e.path().filename().string());
        return names;
    }()) << "something was created beside the target";
    EXPECT_TRUE(decoy.alive());
}

std::vector<LinkCase> link_cases() {
    std::vector<LinkCase> cases;
    for (const std::string& name : fixed_names)
        for (const bool dangling : {true, false}) cases.push_back({name, dangling});
    return cases;
}

std::string case_name(const std::string& name, const char* suffix) {
    std::string out;
    for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out + suffix;
}

INSTANTIATE_TEST_SUITE_P(
    Names, PlantedLink, ::testing::ValuesIn(link_cases()), [](const ::testing::TestParamInfo<LinkCase>& info) {
        return case_name(info.param.name, info.param.dangling ? "_dangling" : "_to_a_file");
    });

// --- FIFOs and devices -----------------------------------------------------

struct SpecialCase {
    std::string name;
    bool fifo;  // a FIFO, or else a link to /dev/zero
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name << (c.fifo ? " (FIFO)" : " (/dev/zero)"); }

long own_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return 0;
}

class SpecialFileAtName : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFileAtName, GivesAClearErrorOrIsPassedOverAtOnceInBoundedMemory) {
    const SpecialCase& special = GetParam();
    qozel_test::NamedProcess decoy("decoy_app");
    TempDir instance;
    lay_out_instance(instance, decoy.pid());
    const std::string at = instance.file(with_pid(special.name, decoy.pid()));
    ::unlink(at.c_str());
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    if (special.fifo) {
        ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600));
    } else {
        ASSERT_EQ(0, ::symlink("/dev/zero", at.c_str()));
    }

    // In a child, so that a read that blocks or never ends fails the test
    // instead of hanging it or exhausting the machine's memory.
    const long memory_limit_kib = own_resident_kib() + 128 * 1024;
    const qozel_test::Stopwatch watch;
    Child child([&](int out) {
        qozel_test::write_text(out, live_through(instance.upath()));
        return 0;
    });
    std::string log;
    const int status =
        child.finish(log, std::chrono::milliseconds(2 * qozel_test::hang_ms), memory_limit_kib);
    const long long took_ms = watch.ms();
    SCOPED_TRACE(log);
    ASSERT_NE(-1, status) << "still running after " << 2 * qozel_test::hang_ms << " ms";
    ASSERT_NE(-2, status) << "more than 128 MiB of memory taken";
    EXPECT_EQ(0, status);
    // Nothing waits on the FIFO or the device: done well before a hang.
    EXPECT_LT(took_ms, qozel_test::hang_ms) << "ms";

    // Where the instance cannot be read, the Controller is refused with a
    // sentence that names the file.
    const std::string first_line = log.substr(0, log.find('\n'));
    if (special.name == ".zel_version") {
        EXPECT_EQ("construct: unknown instance version -- error when reading file \"" + instance.file(".zel_version") +
                      "\" Invalid argument: failed to read from the instance version file",
                  first_line);
    } else if (special.name == "uuid") {
        EXPECT_EQ("construct: the instance uuid file is not correctly formatted", first_line);
    } else if (special.name == ".zel_lock" && !special.fifo) {
        // The lock file is the instance's own: a link there is not followed.
        EXPECT_EQ("construct: Too many levels of symbolic links", first_line);
    } else {
        EXPECT_EQ("construct: ok", first_line);
    }
    EXPECT_TRUE(decoy.alive());
}

std::vector<SpecialCase> special_cases() {
    std::vector<SpecialCase> cases;
    for (const std::string& name : fixed_names)
        for (const bool fifo : {true, false}) cases.push_back({name, fifo});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Names, SpecialFileAtName, ::testing::ValuesIn(special_cases()),
    [](const ::testing::TestParamInfo<SpecialCase>& info) {
        return case_name(info.param.name, info.param.fifo ? "_fifo" : "_dev_zero");
    });

// --- permissions, for an unprivileged user ----------------------------------

// A root-owned instance that user 65534 may read but not change: the lock
// file is the user's (so that the Controller can be made), everything else
// root's.
struct ForeignInstance {
    explicit ForeignInstance(const std::string& version = "1.0") {
        using qozel_test::write_file;
        write_file(dir.file(".zel_version"), version + "\n");
        write_file(dir.file("uuid"), sample_uuid);
        write_file(dir.file(".zel_lock"), "");
        write_file(dir.file("config/main_config"),
                   version == "1.0" ? "--pid-root run\n" : "<config><log><severity>info</severity></log></config>\n");
        write_file(dir.file(".zel_control_endpoint"),
                   "127.0.0.1:" + std::to_string(qozel_test::unused_port()) + "\n");
        ::chown(dir.file(".zel_lock").c_str(), 65534, 65534);
        ::chmod(dir.str().c_str(), 0755);
        ::chmod(dir.file("config").c_str(), 0755);
    }
    TempDir dir;
};

// Runs `action` as user 65534 in a child and returns what it reports.
std::string as_nobody(const std::function<std::string()>& action) {
    Child child([&](int out) {
        if (!qozel_test::become_nobody()) return 2;
        qozel_test::write_text(out, action());
        return 0;
    });
    std::string output;
    const int status = child.finish(output, std::chrono::seconds(10));
    return status == 0 ? output : "child failed with status " + std::to_string(status) + ": " + output;
}

std::string construct(const TempDir& dir) {
    try {
        boost::asio::io_service io;
        ti::Controller c(io, dir.upath(), nullptr);
        return "ok";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(Permissions, AnUnprivilegedUserGetsTheSystemsReason) {
    {
        SCOPED_TRACE("version file unreadable");
        ForeignInstance instance;
        ::chmod(instance.dir.file(".zel_version").c_str(), 0);
        EXPECT_EQ("unknown instance version -- error when open file \"" + instance.dir.file(".zel_version") +
                      "\" Permission denied: failed to open the instance version file",
                  as_nobody([&] { return construct(instance.dir); }));
    }
    {
        SCOPED_TRACE("lock file not writable");
        ForeignInstance instance;
        ::chown(instance.dir.file(".zel_lock").c_str(), 0, 0);
        EXPECT_EQ("Permission denied", as_nobody([&] { return construct(instance.dir); }));
    }
    {
        // The lock file cannot be made: the reason is the creation's.
        SCOPED_TRACE("no lock file, folder not writable");
        ForeignInstance instance;
        ::unlink(instance.dir.file(".zel_lock").c_str());
        EXPECT_EQ("Permission denied", as_nobody([&] { return construct(instance.dir); }));
        EXPECT_FALSE(qozel_test::exists(instance.dir.file(".zel_lock")));
    }
    {
        SCOPED_TRACE("XML main configuration unreadable");
        ForeignInstance instance("2.0");
        ::chmod(instance.dir.file("config/main_config").c_str(), 0);
        const std::string outcome = as_nobody([&] { return construct(instance.dir); });
        EXPECT_EQ(0u, outcome.rfind("failed to parse the main config file: ", 0)) << outcome;
    }
    {
        // A uuid file that cannot be opened counts as missing; it cannot be
        // replaced either, so each Controller gets a new UUID of its own
        // and the file stays as it was.
        SCOPED_TRACE("uuid file unreadable");
        ForeignInstance instance;
        ::chmod(instance.dir.file("uuid").c_str(), 0);
        EXPECT_EQ("ok, two different UUIDs", as_nobody([&] {
                      boost::asio::io_service io;
                      ti::Controller first(io, instance.dir.upath(), nullptr);
                      ti::Controller second(io, instance.dir.upath(), nullptr);
                      return std::string("ok, ") + (first.instance_uuid() != second.instance_uuid() ? "two different UUIDs" : "one UUID");
                  }));
        EXPECT_EQ(sample_uuid, qozel_test::read_file(instance.dir.file("uuid")));
    }
    {
        // Records that cannot be read are records that are not there.
        SCOPED_TRACE("records unreadable");
        ForeignInstance instance;
        qozel_test::write_file(instance.dir.file(".zel_master_pid"), "1\n");
        ::chmod(instance.dir.file(".zel_master_pid").c_str(), 0);
        ::chmod(instance.dir.file(".zel_control_endpoint").c_str(), 0);
        EXPECT_EQ("not running", as_nobody([&] {
                      boost::asio::io_service io;
                      ti::Controller c(io, instance.dir.upath(), nullptr);
                      return c.ping().get<0>() ? std::string("running") : std::string("not running");
                  }));
    }
    {
        SCOPED_TRACE("purge in a folder that cannot be changed");
        ForeignInstance instance;
        EXPECT_EQ("cannot delete " + instance.dir.file(".zel_control_endpoint") + ": Permission denied",
                  as_nobody([&] {
                      boost::asio::io_service io;
                      ti::Controller c(io, instance.dir.upath(), nullptr);
                      try {
                          c.purge();
                          return std::string("purged");
                      } catch (const std::exception& e) {
                          return std::string(e.what());
                      }
                  }));
        EXPECT_TRUE(qozel_test::exists(instance.dir.file(".zel_control_endpoint")));
    }
    {
        SCOPED_TRACE("kill of another user's server process");
        qozel_test::NamedProcess master("zel_master_app");
        ForeignInstance instance;
        qozel_test::write_file(instance.dir.file(".zel_master_pid"), std::to_string(master.pid()) + "\n");
        EXPECT_EQ("cannot kill process " + std::to_string(master.pid()) + ": Operation not permitted",
                  as_nobody([&] {
                      boost::asio::io_service io;
                      ti::Controller c(io, instance.dir.upath(), nullptr);
                      try {
                          c.kill();
                          return std::string("killed");
                      } catch (const std::exception& e) {
                          return std::string(e.what());
                      }
                  }));
        EXPECT_TRUE(master.alive());
        EXPECT_TRUE(qozel_test::exists(instance.dir.file(".zel_master_pid")));
    }
}

}  // namespace
