// The settings record: option parsing, validation rules and the report.
#include <deque>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>

using namespace tav;
using config::ServerSettings;
using config::settings_errc;

namespace {

// Checks the settings record from option text to final report. Arguments go through
// parse_settings, which either fills the record or returns an error code with one sentence and
// leaves the record unchanged. validate_settings then applies rules to the finished record and
// gathers the broken ones, together with the option names involved, for report_problems to print.
// Most tests are tables whose rows start from a new ServerSettings, so no row depends on an
// earlier one, and messages are compared word for word.
std::deque<std::u16string> arguments(std::initializer_list<const char*> list) {
    std::deque<std::u16string> args;
    for (const char* a : list) args.push_back(i18n::utf8_to_ustring(a));
    return args;
}

// An error_code compares by value and category, so expected codes need the settings category as
// well as the number.
boost::system::error_code code(settings_errc e) {
    return boost::system::error_code(static_cast<int>(e), config::settings_category());
}

std::string u8(const std::u16string& s) { return i18n::ustring_to_utf8(s); }

std::string u8(const boost::optional<std::u16string>& s) { return s ? u8(*s) : "<none>"; }

// Numbers are compared as decimal text, so one helper serves optionals of different integer types
// and an absent value fails with a readable message instead of being dereferenced.
template <class T>
std::string num(const boost::optional<T>& v) {
    return v ? std::to_string(*v) : "<none>";
}

}  // namespace

TEST(Settings, DefaultsAndRecordPaths) {
    ServerSettings s;
    EXPECT_FALSE(s.http());
    EXPECT_FALSE(s.pid_root());
    EXPECT_FALSE(s.socket_root());
    EXPECT_EQ(u".zel_control_endpoint", s.control_endpoint_file());
    EXPECT_EQ(u".zel_master_pid", s.master_pid_file());
    // With no root set, the record path is just the file name; the checks below show the same name
    // joined to a root.
    EXPECT_EQ(util::upath(u".zel_master_pid"), s.master_pid_path());
    s.set_root(util::upath(u"/srv/inst"));
    EXPECT_EQ(util::upath(u"/srv/inst/.zel_control_endpoint"), s.control_endpoint_path());
    EXPECT_EQ(util::upath(u"/srv/inst/.zel_master_pid"), s.master_pid_path());
    // The root takes part in equality, so two records that differ only in their root are unequal.
    EXPECT_NE(ServerSettings(), s);
    ServerSettings copy = s;
    EXPECT_EQ(copy, s);
    // A present HTTP part holding only defaults still differs from an absent one.
    copy.http() = config::HttpSettings();
    EXPECT_NE(copy, s);
}

TEST(Settings, HttpEndpointText) {
    const struct {
        // Both an absent and an empty host print as 127.0.0.1. Any other host is printed as given,
        // brackets included, and converted to UTF-8.
        boost::optional<std::u16string> host;
        unsigned short port;
        const char* text;
    } cases[] = {
        {boost::none, 8080, "127.0.0.1:8080"},
        {std::u16string(), 80, "127.0.0.1:80"},
        {std::u16string(u"node17"), 443, "node17:443"},
        {std::u16string(u"[::1]"), 9000, "[::1]:9000"},
        {std::u16string(u"h\u00f6st"), 1, "h\xc3\xb6st:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::ostringstream out;
        // If the base leaked through, port 8080 would come out as 1f90.
        out << std::hex;  // the port is decimal whatever the stream's base
        config::http_endpoint(c.host, c.port).print(out);
        EXPECT_EQ(c.text, out.str());
    }
}

TEST(Settings, ParseAcceptsEveryOption) {
    const struct {
        std::deque<std::u16string> args;
        // Each row brings its own checks, which run on the record after its arguments have been
        // parsed without error.
        std::function<void(const ServerSettings&)> check;
    } cases[] = {
        {{}, [](const ServerSettings& s) { EXPECT_EQ(ServerSettings(), s); }},
        {arguments({"--http", "example.org:8080", "--request-size-limit", "1048576", "--enable-http-pipelinging"}),
         [](const ServerSettings& s) {
             // A fatal assertion returns only from this lambda, which is enough to keep the lines
             // below from dereferencing an absent HTTP part.
             ASSERT_TRUE(s.http());
             EXPECT_EQ("example.org", u8(s.http()->host()));
             EXPECT_EQ(8080, s.http()->port());
             EXPECT_EQ("1048576", num(s.http()->request_size_limit()));
             EXPECT_TRUE(s.http()->pipelining());
         }},
        // The host is split off at the last colon; brackets stay as written.
        {arguments({"--http", "[::1]:65535"}),
         [](const ServerSettings& s) {
             EXPECT_EQ("[::1]", u8(s.http()->host()));
             EXPECT_EQ(65535, s.http()->port());
         }},
        {arguments({"--http", ":0"}),
         [](const ServerSettings& s) {
             ASSERT_TRUE(s.http());
             // An empty host before the colon is stored as absent, not as an empty string, while
             // the HTTP part itself is present. The parser accepts port 0 here.
             EXPECT_EQ("<none>", u8(s.http()->host()));
             EXPECT_EQ(0, s.http()->port());
             EXPECT_FALSE(s.http()->pipelining());
         }},
        // Options given before --http belong to the same HTTP part.
        {arguments({"--request-size-limit", "5", "--http=h:1"}),
         [](const ServerSettings& s) {
             // The limit comes first on the command line, so handling --http must add to the HTTP
             // part and not replace it. The row also covers the form with an equals sign.
             EXPECT_EQ("5", num(s.http()->request_size_limit()));
             EXPECT_EQ(1, s.http()->port());
         }},
        {arguments({"--auto-deploy", "yes", "--auto-deploy-root", "deploy", "--auto-deploy-interval", "30"}),
         [](const ServerSettings& s) {
             EXPECT_EQ(boost::optional<bool>(true), s.auto_deploy());
             EXPECT_EQ("deploy", u8(s.auto_deploy_root()));
             EXPECT_EQ("30", num(s.auto_deploy_interval()));
         }},
        {arguments({"--vak-root", "/a", "--vak-root", "b c", "--vak-root", "/a"}),
         [](const ServerSettings& s) {
             // This option may be repeated: values keep their order, and the second "/a" is kept
             // as a duplicate. By contrast, a repeated --http is an error in the rejection table.
             EXPECT_EQ((std::vector<std::u16string>{u"/a", u"b c", u"/a"}), s.vak_roots());
         }},
        {arguments({"--worker-restart-interval", "3600", "--worker-memory-trigger", "900", "--worker-memory-target",
                    "700", "--queue-time-trigger", "20", "--queue-time-target", "10"}),
         [](const ServerSettings& s) {
             EXPECT_EQ("3600", num(s.worker_restart_interval()));
             EXPECT_EQ("900", num(s.worker_memory_trigger()));
             EXPECT_EQ("700", num(s.worker_memory_target()));
             EXPECT_EQ("20", num(s.queue_time_trigger()));
             EXPECT_EQ("10", num(s.queue_time_target()));
         }},
        {arguments({"--log-severity", "warning", "--log-rotation-size", "18446744073709551615", "--log-archive-root",
                    "logs/old", "--log-archive-max-size", "0", "--log-root", "logs", "--merge-worker-streams",
                    "Off"}),
         [](const ServerSettings& s) {
             EXPECT_EQ("warning", u8(s.log_severity()));
             // This is the largest unsigned 64-bit value; the rejection table holds the number one
             // above it.
             EXPECT_EQ("18446744073709551615", num(s.log_rotation_size()));
             EXPECT_EQ("logs/old", u8(s.log_archive_root()));
             EXPECT_EQ("0", num(s.log_archive_max_size()));
             EXPECT_EQ("logs", u8(s.log_root()));
             // The word is given as "Off", so letter case must not matter. Comparing with a filled
             // optional also tells an explicit false from a value that was not set.
             EXPECT_EQ(boost::optional<bool>(false), s.merge_worker_streams());
         }},
        {arguments({"--pid-root", "/var/run/inst", "--socket-root", "run/sock", "--control-endpoint-file", "run/ep",
                    "--master-pid-file", "run/master.pid", "--server-program", "/opt/bin/zel_master_app"}),
         [](const ServerSettings& s) {
             EXPECT_EQ(util::upath(u"/var/run/inst"), *s.pid_root());
             EXPECT_EQ("run/sock", u8(s.socket_root()));
             EXPECT_EQ(u"run/ep", s.control_endpoint_file());
             EXPECT_EQ(u"run/master.pid", s.master_pid_file());
             EXPECT_EQ("/opt/bin/zel_master_app", u8(s.server_program()));
         }},
        // Element text of pretty-printed XML arrives with blanks around it.
        {arguments({"--worker-memory-trigger", "\n   42\n  ", "--log-severity", " info\t", "--merge-worker-streams",
                    " 1 "}),
         [](const ServerSettings& s) {
             // The blanks and line breaks around the value must be removed before it is read as a
             // number, a severity or a boolean.
             EXPECT_EQ("42", num(s.worker_memory_trigger()));
             EXPECT_EQ("info", u8(s.log_severity()));
             EXPECT_EQ(boost::optional<bool>(true), s.merge_worker_streams());
         }},
    };
    int row = 0;
    for (const auto& c : cases) {
        // The argument lists have no short label, so a failure is traced by its zero-based
        // position in the table.
        SCOPED_TRACE("row " + std::to_string(row++));
        ServerSettings s;
        std::ostringstream out;
        // A default-constructed error_code means success, and a successful parse must also leave
        // the output stream empty.
        EXPECT_EQ(boost::system::error_code(), config::parse_settings(s, c.args, out));
        EXPECT_EQ("", out.str());
        c.check(s);
    }
}

TEST(Settings, BooleanWords) {
    const struct {
        const char* word;
        bool value;
    } cases[] = {{"true", true}, {"yes", true}, {"on", true}, {"1", true}, {"TRUE", true},
                 {"false", false}, {"no", false}, {"off", false}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        ServerSettings s;
        std::ostringstream out;
        ASSERT_FALSE(config::parse_settings(s, arguments({"--auto-deploy", c.word}), out));
        // Comparing with a filled optional means that "no" must store false; leaving the setting
        // absent would fail.
        EXPECT_EQ(boost::optional<bool>(c.value), s.auto_deploy());
    }
}

TEST(Settings, RelativePidRootMeansAFolderOfTheInstance) {
    // A relative value is joined to the instance root, so "run" under /srv/inst becomes
    // /srv/inst/run. An absolute value stays as it is, and with an empty root the relative value
    // remains relative.
    const struct {
        const char16_t* root;
        const char* value;
        const char16_t* expected;
    } cases[] = {
        {u"/srv/inst", "run", u"/srv/inst/run"},
        {u"/srv/inst/", "a/b", u"/srv/inst/a/b"},
        {u"/srv/inst", "/var/run/x", u"/var/run/x"},
        {u"", "run", u"run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ServerSettings s;
        s.set_root(util::upath(std::u16string(c.root)));
        std::ostringstream out;
        // The parser's sentence is added to the failure message, so a rejected row explains
        // itself. The fatal assertion also guards the dereference below.
        ASSERT_FALSE(config::parse_settings(s, arguments({"--pid-root", c.value}), out)) << out.str();
        EXPECT_EQ(util::upath(std::u16string(c.expected)), *s.pid_root());
    }
}

TEST(Settings, ParseRejectsWithOneSentenceAndLeavesTheRecordAlone) {
    const struct {
        // A following argument that begins with two dashes is taken as the next option, so
        // "--vak-root" before "--log-root" is missing its value. A single dash does not have that
        // effect: "-5" is taken as the value and then fails as a number.
        std::deque<std::u16string> args;
        // Arguments that are not options at all, such as "http" or a bare "--", share
        // unknown_option with unknown names; only the sentence tells them apart.
        settings_errc code;
        const char* sentence;
    } cases[] = {
        {arguments({"--foo", "bar"}), settings_errc::unknown_option, "unknown option '--foo' with value 'bar'"},
        {arguments({"--foo=bar"}), settings_errc::unknown_option, "unknown option '--foo' with value 'bar'"},
        {arguments({"--log-severity", "info", "--foo"}), settings_errc::unknown_option, "unknown option '--foo'"},
        // No abbreviations and no short options.
        {arguments({"--auto-deploy-r", "x"}), settings_errc::unknown_option,
         "unknown option '--auto-deploy-r' with value 'x'"},
        {arguments({"-h", "x"}), settings_errc::unknown_option,
         "unexpected argument '-h': expected an option beginning with '--'"},
        {arguments({"http", "a:1"}), settings_errc::unknown_option,
         "unexpected argument 'http': expected an option beginning with '--'"},
        {arguments({"--"}), settings_errc::unknown_option,
         "unexpected argument '--': expected an option name after the dashes"},
        {arguments({"--worker-memory-trigger", "x"}), settings_errc::bad_value,
         "bad value 'x' for option '--worker-memory-trigger': expected an unsigned number"},
        {arguments({"--worker-memory-target", "-5"}), settings_errc::bad_value,
         "bad value '-5' for option '--worker-memory-target': expected an unsigned number"},
        {arguments({"--log-rotation-size", "18446744073709551616"}), settings_errc::bad_value,
         "bad value '18446744073709551616' for option '--log-rotation-size': expected an unsigned number"},
        {arguments({"--request-size-limit", "1e6"}), settings_errc::bad_value,
         "bad value '1e6' for option '--request-size-limit': expected an unsigned number"},
        {arguments({"--auto-deploy", "maybe"}), settings_errc::bad_value,
         "bad value 'maybe' for option '--auto-deploy': expected true, false, yes, no, on, off, 1 or 0"},
        {arguments({"--http", "localhost"}), settings_errc::bad_value,
         "bad value 'localhost' for option '--http': expected HOST:PORT with a decimal port from 0 to 65535"},
        {arguments({"--http", "h:65536"}), settings_errc::bad_value,
         "bad value 'h:65536' for option '--http': expected HOST:PORT with a decimal port from 0 to 65535"},
        {arguments({"--http", "h:"}), settings_errc::bad_value,
         "bad value 'h:' for option '--http': expected HOST:PORT with a decimal port from 0 to 65535"},
        {arguments({"--pid-root", " "}), settings_errc::bad_value,
         "bad value ' ' for option '--pid-root': expected a folder"},
        {arguments({"--enable-http-pipelinging", "false"}), settings_errc::bad_value,
         "option '--enable-http-pipelinging' takes no value, but is followed by 'false'"},
        {arguments({"--enable-http-pipelinging=yes"}), settings_errc::bad_value,
         "option '--enable-http-pipelinging' takes no value, but is given 'yes'"},
        {arguments({"--log-root"}), settings_errc::missing_value, "option '--log-root' is missing its value"},
        {arguments({"--log-root="}), settings_errc::missing_value, "option '--log-root' is missing its value"},
        {arguments({"--vak-root", "--log-root", "x"}), settings_errc::missing_value,
         "option '--vak-root' is missing its value (followed by '--log-root')"},
        {arguments({"--http", "a:1", "--http", "b:2"}), settings_errc::duplicate_option,
         "option '--http' is given more than once (with value 'a:1' and with value 'b:2')"},
        {arguments({"--enable-http-pipelinging", "--enable-http-pipelinging"}), settings_errc::duplicate_option,
         "option '--enable-http-pipelinging' is given more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        ServerSettings s;
        s.set_root(util::upath(u"/srv/inst"));
        // A value other than the default makes the comparison below notice a parser that resets
        // the record on failure, as well as one that changes it.
        s.log_root() = std::u16string(u"before");
        const ServerSettings before = s;
        std::ostringstream out;
        EXPECT_EQ(code(c.code), config::parse_settings(s, c.args, out));
        // The sentence comes without a line break at its end, unlike the lines written by
        // report_problems.
        EXPECT_EQ(c.sentence, out.str());
        // Parsing must take effect as a whole or not at all. In the row with "--log-severity info
        // --foo", the first option is valid, yet "info" must not remain in the record after the
        // second one fails.
        EXPECT_EQ(before, s);
    }
}

namespace {

// One broken rule: how to break it, the sentence, the options named.
struct rule_case {
    const char* what;
    // Applied to a default record, so a row sets only what its rule needs.
    std::function<void(ServerSettings&)> change;
    // Compared as a vector, so the order of the sentences matters as well as their text. Empty
    // means that the record must be valid.
    std::vector<std::u16string> problems;
    // Names are written without their leading dashes. Being a set, it holds an option once even if
    // several problems name it.
    std::set<std::u16string> options;
};

}  // namespace

TEST(Settings, ValidationRules) {
    // The HTTP part is absent in a default record, so it has to be created before its port can be
    // set. Doing so discards earlier HTTP values, which is why rows call this first and set host,
    // limit or pipelining afterwards.
    const auto http_port = [](ServerSettings& s, unsigned short port) {
        s.http() = config::HttpSettings();
        s.http()->port() = port;
    };
    const std::vector<rule_case> cases = {
        {"defaults", [](ServerSettings&) {}, {}, {}},
        {"every severity",
         [](ServerSettings& s) { s.log_severity() = std::u16string(u"fatal"); }, {}, {}},
        {"unknown severity", [](ServerSettings& s) { s.log_severity() = std::u16string(u"verbose"); },
         {u"option '--log-severity': 'verbose' is not one of trace, debug, info, warning, error, fatal"},
         {u"log-severity"}},
        {"memory target below trigger",
         [](ServerSettings& s) {
             s.worker_memory_trigger() = 100ul;
             // One below the trigger is the closest allowed target, and the next row shows that
             // 100 against 100 is refused. The queue time pair follows the same strict rule.
             s.worker_memory_target() = 99ul;
             s.queue_time_trigger() = 5ul;
             s.queue_time_target() = 4ul;
         },
         {}, {}},
        {"memory target equal to trigger",
         [](ServerSettings& s) {
             s.worker_memory_trigger() = 100ul;
             s.worker_memory_target() = 100ul;
         },
         {u"option '--worker-memory-target' (100) must be below option '--worker-memory-trigger' (100)"},
         {u"worker-memory-target", u"worker-memory-trigger"}},
        {"queue target above trigger",
         [](ServerSettings& s) {
             s.queue_time_trigger() = 5ul;
             s.queue_time_target() = 9ul;
         },
         {u"option '--queue-time-target' (9) must be below option '--queue-time-trigger' (5)"},
         {u"queue-time-target", u"queue-time-trigger"}},
        {"zero interval and rotation size",
         [](ServerSettings& s) {
             // Two unrelated rules are broken at once, which shows that validation goes on after
             // the first problem and reports both.
             s.worker_restart_interval() = 0ul;
             s.log_rotation_size() = 0ul;
         },
         {u"option '--worker-restart-interval' must be above 0", u"option '--log-rotation-size' must be above 0"},
         {u"worker-restart-interval", u"log-rotation-size"}},
        {"socket root climbing out", [](ServerSettings& s) { s.socket_root() = std::u16string(u"run/../../x"); },
         {u"option '--socket-root' 'run/../../x' must not contain a '..' component"}, {u"socket-root"}},
        {"socket root absolute", [](ServerSettings& s) { s.socket_root() = std::u16string(u"/tmp/s"); },
         {u"option '--socket-root' '/tmp/s' must be relative to the instance root"}, {u"socket-root"}},
        {"socket root empty or the root itself",
         [](ServerSettings& s) {
             // "./" is not an empty string but names the root itself, so it is refused like a path
             // that names nothing inside the root.
             s.socket_root() = std::u16string(u"./");
             s.control_endpoint_file() = u"";
         },
         {u"option '--socket-root' './' must name something inside the instance root",
          u"option '--control-endpoint-file' '' must not be empty"},
         {u"socket-root", u"control-endpoint-file"}},
        {"record files", [](ServerSettings& s) {
             s.control_endpoint_file() = u"../other/.zel_control_endpoint";
             // The trailing slash leaves no file name at the end, which a record file needs.
             s.master_pid_file() = u"run/";
         },
         {u"option '--control-endpoint-file' '../other/.zel_control_endpoint' must not contain a '..' component",
          u"option '--master-pid-file' 'run/' must end in a file name"},
         {u"control-endpoint-file", u"master-pid-file"}},
        {"record files inside", [](ServerSettings& s) {
             s.control_endpoint_file() = u"run/ep";
             // A leading "./" is allowed as long as a file name follows, and so are subfolders and
             // names that begin with a dot.
             s.master_pid_file() = u"./pid";
             s.socket_root() = std::u16string(u"run/.sock");
         },
         {}, {}},
        {"empty vak root", [](ServerSettings& s) { s.vak_roots() = {u"/v", u""}; },
         {u"option '--vak-root' must name a folder, not be empty"}, {u"vak-root"}},
        {"HTTP options without an address",
         [&](ServerSettings& s) {
             // Port 0 counts as having no HTTP address, so each option that depends on one gets
             // its own problem. The set gains "http" only once, giving three names for two
             // sentences.
             http_port(s, 0);
             s.http()->request_size_limit() = 10ul;
             s.http()->pipelining() = true;
         },
         {u"option '--request-size-limit' needs an HTTP address with a port (option '--http')",
          u"option '--enable-http-pipelinging' needs an HTTP address with a port (option '--http')"},
         {u"request-size-limit", u"enable-http-pipelinging", u"http"}},
        {"HTTP options with an address",
         [&](ServerSettings& s) {
             http_port(s, 80);
             s.http()->request_size_limit() = 10ul;
             s.http()->pipelining() = true;
             // The brackets and colons of an IPv6 host pass; the next row shows that a blank
             // inside the host does not.
             s.http()->host() = std::u16string(u"[::1]");
         },
         {}, {}},
        {"blank in host",
         [&](ServerSettings& s) {
             http_port(s, 80);
             s.http()->host() = std::u16string(u"my host");
         },
         {u"option '--http': the host 'my host' must not contain blanks"}, {u"http"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerSettings s;
        c.change(s);
        std::vector<std::u16string> problems;
        std::set<std::u16string> options;
        // Both containers are declared inside the loop and start empty, so what they hold
        // afterwards comes from this call alone.
        const auto ec = config::validate_settings(s, problems, options);
        // The return value must agree with the list: success when there are no problems, and the
        // single code invalid_settings however many there are.
        EXPECT_EQ(c.problems.empty() ? boost::system::error_code() : code(settings_errc::invalid_settings), ec);
        EXPECT_EQ(c.problems, problems);
        EXPECT_EQ(c.options, options);
    }
}

TEST(Settings, ParsedConfigurationValidatesAndReportsOneLinePerProblem) {
    ServerSettings s;
    std::ostringstream parse_out;
    // Parsing succeeds although "loud" is no known severity and the target 6 is above the trigger
    // 5. The parser checks the form of single values; the allowed severities and the relation
    // between options are left to validation.
    ASSERT_FALSE(config::parse_settings(
        s, arguments({"--log-severity", "loud", "--worker-memory-trigger", "5", "--worker-memory-target", "6"}),
        parse_out));
    std::vector<std::u16string> problems;
    std::set<std::u16string> options;
    // An error_code converts to true when it holds an error, so this requires validation to fail
    // before the report is built.
    ASSERT_TRUE(config::validate_settings(s, problems, options));

    std::ostringstream report;
    config::report_problems(problems, options, report);
    // The report holds the sentences in the order in which validation found them, each ending in a
    // line break. The option names are passed in too, but add no lines of their own.
    EXPECT_EQ(
        "option '--log-severity': 'loud' is not one of trace, debug, info, warning, error, fatal\n"
        "option '--worker-memory-target' (6) must be below option '--worker-memory-trigger' (5)\n",
        report.str());
}
