// The library's exception classes: their bases, texts, error information and
// throw locations.
#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/throw_exception.hpp>
#include <boost/type_traits/is_virtual_base_of.hpp>

#include <gtest/gtest.h>

#include <tav/instance/exceptions.hpp>

#include "throw.hpp"

namespace ti = tav::instance;

namespace {

// One exception class: how to make one, its text, and where it belongs.
struct row {
    // Describes exception classes as rows of a table and runs the same checks over every row.
    // make_row turns a factory for one class into two throwing closures and a set of compile-time
    // facts, and all_classes collects the rows. The tests call the closures, catch by different
    // base classes and compare what arrives with the row. Cases that do not fit a row, such as the
    // optional member, rethrowing and the throw location, have tests of their own. The rows share
    // one constant error code, which the coded closures attach and the tests expect back.
    const char* name;
    // The closures hide the class, so rows for unrelated types fit in one vector while each call
    // still throws the exact type.
    std::function<void()> throw_plain;  // BOOST_THROW_EXCEPTION, no error information
    std::function<void()> throw_coded;  // TAV_THROW_WITH_CODE with `code` below
    std::string text;
    bool ping_family;  // derived from ping_error (ping_error itself excluded)
    bool virtual_exception_base;
    bool runtime_error_base;
    bool copyable;
};

// End of file belongs to asio's misc category, not the system one, so a test can tell whether the
// category survives along with the value.
const boost::system::error_code code = boost::asio::error::eof;

// E has to be named by the caller, because a lambda does not deduce std::function<E()>. The name
// is kept as a bare pointer and must outlive the row, which string literals do.
template <class E>
row make_row(const char* name, std::function<E()> make, std::string text) {
    row r;
    r.name = name;
    // The factory is captured by copy and run on each call, so one row can be thrown repeatedly,
    // with a fresh object each time.
    r.throw_plain = [make] { BOOST_THROW_EXCEPTION(make()); };
    r.throw_coded = [make] { TAV_THROW_WITH_CODE(make(), code); };
    r.text = std::move(text);
    // is_base_of also holds for a class and itself, so ping_error has to be taken out explicitly.
    r.ping_family = std::is_base_of<ti::ping_error, E>::value && !std::is_same<ti::ping_error, E>::value;
    // A virtual base leaves a single boost::exception inside the object even when several paths
    // lead to it. With two of them a handler for boost::exception would be ambiguous and would not
    // match.
    r.virtual_exception_base = boost::is_virtual_base_of<boost::exception, E>::value;
    // This trait also accepts private or ambiguous bases. That the base is usable is shown only
    // when a handler for std::runtime_error catches the class.
    r.runtime_error_base = std::is_base_of<std::runtime_error, E>::value;
    r.copyable = std::is_copy_constructible<E>::value && std::is_copy_assignable<E>::value;
    return r;
}

// A class built from the text it is given.
#define TEXT_ROW(E, text) make_row<ti::E>(#E, [] { return ti::E(text); }, text)

// Builds a new table on each call. Three rows call make_row directly because their constructors
// take no text: the class composes it from nothing, a process ID or an operation name, so the
// expected text is written out separately.
std::vector<row> all_classes() {
    return {
        TEXT_ROW(invalid_config, "bad port\n(in file 'root/config/main_config')"),
        TEXT_ROW(reply_read_error, "error while reading reply"),
        TEXT_ROW(reply_timeout_error,
                 "timeout while waiting for reply from server.\n"
                 "Run \"zel-stop --kill\" to forcibly terminate the server."),
        TEXT_ROW(reply_state_error, "illegal state while reading reply"),
        make_row<ti::instance_is_stopped_error>(
            "instance_is_stopped_error", [] { return ti::instance_is_stopped_error(); },
            "This instance is stopped."),
        TEXT_ROW(different_host_error,
                 "This instance appears to have been started on a different host machine.\n"
                 "Run \"zel-stop --purge\" to delete files from the previous run."),
        TEXT_ROW(no_http_address_configured_error,
                 "No HTTP address is configured for this instance, but the requested operation "
                 "requires one"),
        TEXT_ROW(which_connect_error, "tav-which failed because of an expected connect error"),
        TEXT_ROW(which_content_length_header_missing_error,
                 "tav-which failed because the HTTP response was missing the Content-Length header"),
        TEXT_ROW(ping_error, "ping error"),
        TEXT_ROW(ping_connect_error,
                 "Unable to connect to the server.\n"
                 "Run \"zel-stop --kill\" to forcibly terminate the server."),
        TEXT_ROW(pid_lookup_error,
                 "Unable to determine if the server is running.\n"
                 "Please try again with elevated privileges."),
        TEXT_ROW(ping_pid_without_endpoint_error,
                 "The main PID file exists, but the control endpoint file is missing.\n"
                 "Run \"zel-stop (--kill | --purge)\" to forcibly terminate the\n"
                 "server and/or delete files from the previous run."),
        TEXT_ROW(ping_endpoint_without_pid_error,
                 "The control endpoint file exists, but the main PID file is missing.\n"
                 "Run \"zel-stop --purge\" to delete files from the previous run."),
        TEXT_ROW(ping_bad_response,
                 "The server returned an unexpected response.\n"
                 "Run \"zel-stop --kill\" to forcibly terminate the server."),
        make_row<ti::ping_bad_pid>("ping_bad_pid", [] { return ti::ping_bad_pid(7); },
                                   "The server returned an unexpected process ID: 7.\n"
                                   "Run \"zel-which\" to determine which instance is running.\n"
                                   "Run \"zel-stop --purge\" to delete files from the previous run."),
        make_row<ti::ping_pending_operation_error>(
            "ping_pending_operation_error",
            [] { return ti::ping_pending_operation_error(std::string("START")); },
            "Another operation is already pending: START."),
    };
}

#undef TEXT_ROW

// Written by hand so that the type traits are checked against an independent list. A new class
// derived from ping_error has to be added here as well as to the table.
const std::vector<std::string> ping_family = {
    "ping_connect_error",       "pid_lookup_error",  "ping_pid_without_endpoint_error",
    "ping_endpoint_without_pid_error", "ping_bad_response", "ping_bad_pid",
    "ping_pending_operation_error"};

}  // namespace

TEST(Exceptions, EveryClassHasItsBasesAndText) {
    const auto rows = all_classes();
    // Guards against a row being dropped unnoticed; the number grows with each class added to the
    // table.
    ASSERT_EQ(17u, rows.size());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const bool expect_ping =
            std::find(ping_family.begin(), ping_family.end(), r.name) != ping_family.end();
        EXPECT_EQ(expect_ping, r.ping_family);
        EXPECT_TRUE(r.virtual_exception_base);
        EXPECT_TRUE(r.runtime_error_base);
        EXPECT_TRUE(r.copyable);
        try {
            r.throw_plain();
            // Reached only if the closure returns normally, which would otherwise let the row pass
            // without its text being checked.
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(r.text, e.what());
            // A cast sideways, from one base to the other, which works because it looks at the
            // object's dynamic type.
            EXPECT_NE(nullptr, dynamic_cast<const boost::exception*>(&e));
        }
    }
}

TEST(Exceptions, CatchingPingErrorCatchesExactlyThePingFamily) {
    for (const auto& r : all_classes()) {
        SCOPED_TRACE(r.name);
        bool caught_as_ping = false;
        // The ping_error handler has to come first: ping_error is itself a std::runtime_error, and
        // the more general handler would take everything if it stood before it.
        try {
            r.throw_plain();
        } catch (const ti::ping_error&) {
            caught_as_ping = true;
        } catch (const std::runtime_error&) {
        }
        // The row's flag leaves ping_error out, yet a handler for ping_error does catch it, so the
        // expectation adds it back by name.
        const bool is_ping_error_itself = std::strcmp(r.name, "ping_error") == 0;
        EXPECT_EQ(r.ping_family || is_ping_error_itself, caught_as_ping);

        bool caught_as_boost_exception = false;
        try {
            // There is no second handler here, so a class without a reachable boost::exception
            // base would escape and fail the test.
            r.throw_plain();
        } catch (const boost::exception&) {
            caught_as_boost_exception = true;
        }
        EXPECT_TRUE(caught_as_boost_exception);
    }
    // The three named outsiders, spelled out.
    for (const std::function<void()>& outsider : std::vector<std::function<void()>>{
             [] { BOOST_THROW_EXCEPTION(ti::different_host_error("x")); },
             [] { BOOST_THROW_EXCEPTION(ti::reply_timeout_error("x")); },
             [] { BOOST_THROW_EXCEPTION(ti::instance_is_stopped_error()); }}) {
        bool caught_as_ping = false;
        try {
            outsider();
        } catch (const ti::ping_error&) {
            caught_as_ping = true;
        } catch (const std::runtime_error&) {
        }
        EXPECT_FALSE(caught_as_ping);
    }
}

TEST(Exceptions, BadPidTextHasThreeLines) {
    EXPECT_STREQ("The server returned an unexpected process ID: 4321.\n"
                 "Run \"zel-which\" to determine which instance is running.\n"
                 "Run \"zel-stop --purge\" to delete files from the previous run.",
                 ti::ping_bad_pid(4321).what());
    // The largest 32-bit process ID prints as unsigned digits.
    const std::string text = ti::ping_bad_pid(4294967295u).what();
    // Position 0 means the text starts with this line. Were the ID held as a signed 32-bit number,
    // 4294967295 would print as -1.
    EXPECT_EQ(0u, text.find("The server returned an unexpected process ID: 4294967295.\n"));
}

TEST(Exceptions, PendingOperationTextAndMember) {
    // An empty optional gives the text without the colon and name, ending directly in a full stop.
    const ti::ping_pending_operation_error none{boost::optional<std::string>()};
    EXPECT_STREQ("Another operation is already pending.", none.what());
    EXPECT_FALSE(none.pending_operation);

    const ti::ping_pending_operation_error stop{std::string("STOP")};
    EXPECT_STREQ("Another operation is already pending: STOP.", stop.what());
    ASSERT_TRUE(stop.pending_operation);
    EXPECT_EQ("STOP", *stop.pending_operation);

    // The member survives the copies that throwing makes, and rethrowing
    // through an exception_ptr keeps the class.
    boost::exception_ptr saved;
    try {
        BOOST_THROW_EXCEPTION(stop);
    } catch (const ti::ping_pending_operation_error& e) {
        // An assertion, not an expectation, because the next line dereferences the optional and
        // must not run when it is empty.
        ASSERT_TRUE(e.pending_operation);
        EXPECT_EQ("STOP", *e.pending_operation);
        // Has to be called inside the handler, where an exception is current. The saved pointer
        // then keeps the exception available after the handler ends.
        saved = boost::current_exception();
    }
    ASSERT_TRUE(saved);
    try {
        boost::rethrow_exception(saved);
    } catch (const ti::ping_pending_operation_error& e) {
        EXPECT_STREQ("Another operation is already pending: STOP.", e.what());
        ASSERT_TRUE(e.pending_operation);
        EXPECT_EQ("STOP", *e.pending_operation);
    } catch (...) {
        // If the class were lost on the way, the exception would land here and be reported clearly
        // instead of escaping the test.
        ADD_FAILURE() << "rethrown as another class";
    }
}

TEST(Exceptions, ErrorInformationIsAttachedOnlyWhenThrownWithACode) {
    for (const auto& r : all_classes()) {
        SCOPED_TRACE(r.name);
        try {
            r.throw_plain();
        } catch (const boost::exception& e) {
            // A null result means that no value with this tag was attached, as opposed to an
            // attached value that is empty.
            EXPECT_EQ(nullptr, boost::get_error_info<ti::root_error_code>(e));
            EXPECT_EQ(nullptr, boost::get_error_info<ti::root_error_message>(e));
        }
        try {
            r.throw_coded();
        } catch (const boost::exception& e) {
            const auto* c = boost::get_error_info<ti::root_error_code>(e);
            const auto* m = boost::get_error_info<ti::root_error_message>(e);
            // Both pointers lead into the caught exception, so they are checked before use and
            // used only within this handler.
            ASSERT_NE(nullptr, c);
            ASSERT_NE(nullptr, m);
            EXPECT_EQ(code, *c);
            // Compared by address, since a category is identified by its object and not by its
            // name.
            EXPECT_EQ(&boost::asio::error::get_misc_category(), &c->category());
            EXPECT_EQ(code.message(), *m);
            // Attaching keeps the text.
            EXPECT_EQ(r.text, dynamic_cast<const std::runtime_error&>(e).what());
        }
    }
    // A system code works the same way.
    const auto refused = boost::system::errc::make_error_code(boost::system::errc::connection_refused);
    try {
        TAV_THROW_WITH_CODE(ti::ping_connect_error("x"), refused);
    } catch (const ti::ping_connect_error& e) {
        ASSERT_NE(nullptr, boost::get_error_info<ti::root_error_code>(e));
        EXPECT_EQ(refused, *boost::get_error_info<ti::root_error_code>(e));
        EXPECT_EQ(refused.message(), *boost::get_error_info<ti::root_error_message>(e));
    }
}

TEST(Exceptions, ThrowLocationNamesTheSourceFileRelativeToTheTree) {
    // The throw stands two lines below this one, hence the 2. Inserting or removing a line between
    // them breaks the comparison.
    const int line = __LINE__ + 2;
    try {
        BOOST_THROW_EXCEPTION(ti::instance_is_stopped_error());
    } catch (const boost::exception& e) {
        // The stored value is itself a const char*, and the lookup returns a pointer to it, which
        // makes two levels.
        const char* const* file = boost::get_error_info<boost::throw_file>(e);
        const int* at = boost::get_error_info<boost::throw_line>(e);
        const char* const* function = boost::get_error_info<boost::throw_function>(e);
        ASSERT_NE(nullptr, file);
        ASSERT_NE(nullptr, at);
        ASSERT_NE(nullptr, function);
        // The text comes from __FILE__, so this also depends on the build giving the compiler a
        // path relative to the tree.
        EXPECT_STREQ("tests/unit/exceptions_test.cpp", *file);
        EXPECT_EQ(line, *at);
        // Only part of the text is compared, because the full signature includes the names that
        // the test macro generates around the test's own.
        EXPECT_NE(nullptr, std::strstr(*function, "ThrowLocationNamesTheSourceFileRelativeToTheTree"));
    }
}
