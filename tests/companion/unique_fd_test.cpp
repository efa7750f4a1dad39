// The owning descriptor type: each descriptor closed once, by its last owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <tav/util/unique_fd.hpp>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItOwnsWhenItGoesAndOnReset) {
    int fd = open_null();
    ASSERT_GE(fd, 0);
    {
        const tav::util::unique_fd owner(fd);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), fd);
        EXPECT_TRUE(is_open(fd));
    }
    EXPECT_FALSE(is_open(fd));

    tav::util::unique_fd owner(open_null());
    const int first = owner.get();
    const int second = open_null();
    owner.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));
    owner.reset();
    EXPECT_FALSE(is_open(second));
    EXPECT_FALSE(owner);
}

TEST(UniqueFd, MovesOwnershipAndReleaseGivesItUp) {
    tav::util::unique_fd a(open_null());
    const int fd = a.get();
    tav::util::unique_fd b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.get(), fd);
    tav::util::unique_fd c(open_null());
    const int replaced = c.get();
    c = std::move(b);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(c.get(), fd);
    EXPECT_TRUE(is_open(fd));

    const int released = c.release();
    EXPECT_EQ(released, fd);
    EXPECT_FALSE(c);
    {
        const tav::util::unique_fd gone(std::move(c));
    }
    EXPECT_TRUE(is_open(released));  // released, so not closed by its former owner
    ::close(released);
}

TEST(UniqueFd, CloseReportsItsResultAndLeavesNothingOwned) {
    tav::util::unique_fd owner(open_null());
    const int fd = owner.get();
    EXPECT_TRUE(owner.close());
    EXPECT_FALSE(owner);
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(owner.close());  // nothing owned: nothing to fail

    // A negative value, as a failed open returns, owns nothing.
    const tav::util::unique_fd failed(::open("/nonexistent/zel-unique-fd", O_RDONLY));
    EXPECT_FALSE(failed);
}

}  // namespace
