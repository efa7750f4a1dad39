// The server's records in the Controller, and the last-started host check.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "host_check.hpp"
#include "host_signature_cache.hpp"
#include "support/fixtures.hpp"
#include "support/instance_fixture.hpp"
#include <tav/instance/Controller.hpp>
#include <tav/util/sysdep.hpp>

namespace ti = tav::instance;
using boost::asio::ip::tcp;

namespace {

// One row of the table below: the recorded text is the second argument of host_signature_matches,
// and the fixed signature is the first.
struct Match {
    const char* recorded;
    bool expected;
};

// Split at line feeds this gives five pieces: the host, the architecture, two macs and the empty
// piece after the last line feed. The expectations below count on that empty piece.
const char* const signature = "host: node17\narch: korv64\nmac: 00:1a:2b:3c:4d:5e\nmac: 00:1a:2b:3c:4d:5f\n";

class HostSignature : public ::testing::TestWithParam<Match> {};

TEST_P(HostSignature, MatchesByEqualityOrThreeCommonPieces) {
    EXPECT_EQ(GetParam().expected, ti::host_signature_matches(signature, GetParam().recorded))
        << GetParam().recorded;
}

// The recorded "host: other" with a known mac still matches, through the architecture, that mac
// and the final empty piece. With an unknown mac only two pieces are left, so it fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostSignature,
    ::testing::Values(
        Match{"host: node17\narch: korv64\nmac: 00:1a:2b:3c:4d:5e\nmac: 00:1a:2b:3c:4d:5f\n", true},
        // Host and architecture plus the common final empty piece.
        Match{"host: node17\narch: korv64\nmac: 11:22:33:44:55:66\n", true},
        Match{"host: node17\narch: korv64\n", true},
        // Order does not matter.
        Match{"mac: 00:1a:2b:3c:4d:5e\narch: korv64\nhost: elsewhere\n", true},
        Match{"host: other\narch: korv64\nmac: 00:1a:2b:3c:4d:5f\n", true},
        Match{"host: other\narch: korv64\nmac: 11:22:33:44:55:66\n", false},
        // Without the final line feed, two common lines are not enough.
        Match{"host: node17\narch: korv64", false},
        Match{"host: node17\narch: korv64\nmac: 00:1a:2b:3c:4d:5e", true},
        // A piece counts as often as it occurs in both, not more.
        Match{"arch: korv64\narch: korv64\n\n", false},
        // Carriage returns stay part of their pieces.
        Match{"host: node17\r\narch: korv64\r\n", false},
        Match{"", false}, Match{"\n", false}));

// Two empty texts share just one piece and still match, so equality must be tested before pieces
// are counted. "x\n" and "y\n" share only their final empty piece.
TEST(HostSignature, TextsWithoutLinesCompareByEqualityFirst) {
    EXPECT_TRUE(ti::host_signature_matches("", ""));
    EXPECT_TRUE(ti::host_signature_matches("x", "x"));
    EXPECT_FALSE(ti::host_signature_matches("x\n", "y\n"));
}

// Members are built in this order and destroyed in reverse: the Controller takes both the
// io_service and the folder's path, so it must stay last.
struct ControllerRecords : ::testing::Test {
    qozel_test::InstanceDir instance;
    boost::asio::io_service io;
    ti::Controller c{io, instance.upath(), nullptr};
};

TEST_F(ControllerRecords, HostCheckReadsTheLastStartedFile) {
    EXPECT_FALSE(c.host_check());  // missing
    // An existing but empty file gives the same answer as a missing one.
    instance.write_last_started("");
    EXPECT_FALSE(c.host_check());
    instance.write_last_started_here();
    EXPECT_TRUE(c.host_check());

    const std::string own = tav::util::sysdep::host_signature();
    const std::string host_line = own.substr(0, own.find('\n'));
    // The host line is only one common piece. By the rule of three, the architecture line and the
    // final empty piece must also occur in this machine's own signature.
    instance.write_last_started(host_line + "\narch: korv64\n");
    EXPECT_TRUE(c.host_check());
    // At most the architecture and the final empty piece agree here, one short of three.
    instance.write_last_started("host: some-other-machine\narch: korv64\nmac: 00:00:5e:00:53:01\n");
    EXPECT_FALSE(c.host_check());
}

TEST_F(ControllerRecords, EachRecordIsReadOnItsOwnAndKeptOnceRead) {
    c.read_pid_endpoint_files();
    EXPECT_FALSE(c.control_endpoint);
    EXPECT_FALSE(c.master_pid);

    instance.write_master_pid(4242);
    c.read_pid_endpoint_files();
    EXPECT_FALSE(c.control_endpoint);
    ASSERT_TRUE(c.master_pid);
    EXPECT_EQ(4242u, *c.master_pid);

    instance.write_endpoint(40123);
    instance.write_master_pid(0);  // malformed: the value read before stays
    c.read_pid_endpoint_files();
    ASSERT_TRUE(c.control_endpoint);
    EXPECT_EQ(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 40123), *c.control_endpoint);
    EXPECT_EQ(4242u, *c.master_pid);

    // Deleting both records must not clear the values: a later read that finds no file leaves the
    // earlier ones in place.
    std::remove(instance.file(qozel_test::control_endpoint_record).c_str());
    std::remove(instance.file(qozel_test::master_pid_record).c_str());
    c.read_pid_endpoint_files();
    ASSERT_TRUE(c.control_endpoint);
    EXPECT_EQ(40123, c.control_endpoint->port());
    EXPECT_EQ(4242u, *c.master_pid);
}

// This uses a suite name of its own because GoogleTest does not allow TEST and TEST_F in one
// suite.
TEST(ControllerRecordsAlone, EndpointRecordAloneSetsOnlyTheEndpoint) {
    qozel_test::InstanceDir instance;
    instance.write_endpoint_text("[::1]:555\n");
    boost::asio::io_service io;
    ti::Controller c(io, instance.upath(), nullptr);
    c.read_pid_endpoint_files();
    ASSERT_TRUE(c.control_endpoint);
    EXPECT_EQ(tcp::endpoint(boost::asio::ip::make_address("::1"), 555), *c.control_endpoint);
    EXPECT_FALSE(c.master_pid);
}

}  // namespace

// The host's signature is asked of the system once per process: a host name
// changed later in the run (here in a UTS namespace of a child's own) does
// not change what the library compares with, while the system's answer does.
TEST(HostSignatureCache, KeepsTheFirstAnswerForTheRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a UTS namespace";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWUTS) != 0) ::_exit(2);
        const std::string first = tav::instance::detail::this_host_signature();
        if (first != tav::util::sysdep::host_signature()) ::_exit(3);
        const char other[] = "renamed-during-the-run";
        if (::sethostname(other, sizeof other - 1) != 0) ::_exit(2);
        if (tav::util::sysdep::host_signature().find(other) == std::string::npos) ::_exit(4);
        ::_exit(tav::instance::detail::this_host_signature() == first ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no UTS namespace here";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "3: first answer differs, 4: rename not seen, 5: not kept";
}
