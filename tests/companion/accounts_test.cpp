// Lookups in the user and group databases: a buffer the system calls too
// small is grown and the lookup asked again, and an ID without an entry has
// no name.
#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

#include <tav/util/accounts.hpp>

namespace acc = tav::util::accounts;

namespace {

// An ID that no account database on a test machine gives out.
const uid_t unused_id = 3999999999u;

TEST(Accounts, ABufferTooSmallIsGrownUntilTheEntryFits) {
    for (const std::size_t first : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(64), std::size_t(1) << 16}) {
        SCOPED_TRACE("first buffer " + std::to_string(first));
        const auto root = acc::look_up_user(0, first);
        ASSERT_TRUE(root);
        EXPECT_EQ("root", root->name);
        EXPECT_EQ(0u, root->gid);
        EXPECT_FALSE(acc::look_up_user(unused_id, first));
    }
}

TEST(Accounts, KeptEntriesGiveNamesAndNoneForAnIdWithoutAnEntry) {
    struct row {
        uid_t id;
        const char* user;
        const char* group;
    };
    const row rows[] = {{0, "root", "root"}, {unused_id, "", ""}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.id));
        // Asked twice: the second answer comes from what the first kept.
        for (int time = 0; time < 2; ++time) {
            EXPECT_EQ(r.user, acc::user_name(r.id));
            EXPECT_EQ(r.group, acc::group_name(static_cast<gid_t>(r.id)));
            EXPECT_EQ(*r.user != '\0', static_cast<bool>(acc::user_by_uid(r.id)));
        }
    }
}

}  // namespace
