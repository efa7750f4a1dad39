// Loading an instance's settings: the legacy line reader, the legacy main
// configuration and the choice of format by instance version.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "load_settings.hpp"
#include "support/fixtures.hpp"
#include <tav/instance/error_code.hpp>
#include <tav/instance/main_config.hpp>

namespace ti = tav::instance;
using qozel_test::TempDir;
using args = std::deque<std::u16string>;

namespace {

// What read_config_lines hands to its two handlers.
struct Seen {
    // A vector of pairs, not a map, so that the order of the lines and repeated keys stay visible
    // to the comparisons.
    std::vector<std::pair<std::u16string, std::u16string>> entries;
    std::vector<std::string> comments;
};

// Taking the stream itself lets a caller inspect its state afterwards, as the read error test does
// with bad().
Seen read_lines(std::istream& in) {
    Seen seen;
    // Both handlers write into the local seen by reference, so they must have run by the time
    // read_config_lines returns.
    ti::read_config_lines(
        in, [&](const std::u16string& k, const std::u16string& v) { seen.entries.emplace_back(k, v); },
        [&](const std::string& c) { seen.comments.push_back(c); });
    return seen;
}

Seen read_lines(const std::string& text) {
    std::istringstream in(text);
    return read_lines(in);
}

using entry_list = std::vector<std::pair<std::u16string, std::u16string>>;

// The name becomes the suffix of the generated test's name, so it must be unique within the suite
// and made of letters, digits or underscores.
struct LineCase {
    const char* name;
    std::string text;
    entry_list entries;
    std::vector<std::string> comments;
};

class LegacyLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(LegacyLines, GiveTheseEntriesAndComments) {
    const auto& c = GetParam();
    const Seen seen = read_lines(c.text);
    EXPECT_EQ(c.entries, seen.entries);
    EXPECT_EQ(c.comments, seen.comments);
}

// Five lines that give three entries and one comment; the empty line gives nothing. The doubled
// blank after --pid-root and the one at the line's end must not reach the value.
const std::string sample_lf = "--http 127.0.0.1:8080\n# port\n\n--pid-root  run/pids \n--log-severity debug\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyLines,
    ::testing::Values(
        LineCase{"PlainLineFeeds", sample_lf,
                 {{u"--http", u"127.0.0.1:8080"}, {u"--pid-root", u"run/pids"}, {u"--log-severity", u"debug"}},
                 {"port"}},
        LineCase{"CarriageReturnLineFeeds",
                 "--http 127.0.0.1:8080\r\n# port\r\n\r\n--pid-root  run/pids \r\n--log-severity debug\r\n",
                 {{u"--http", u"127.0.0.1:8080"}, {u"--pid-root", u"run/pids"}, {u"--log-severity", u"debug"}},
                 {"port"}},
        LineCase{"IndentedCommentsAndBareHash", "  # blank indented\n\t#\ttab indented  \n#\n   \t \n", {},
                 {"blank indented", "tab indented", ""}},
        LineCase{"HashInsideALineIsText", "--a b#c # d\n", {{u"--a", u"b#c # d"}}, {}},
        LineCase{"KeyWithoutValue", "--auto-deploy\n  --merge-worker-streams \t\n",
                 {{u"--auto-deploy", u""}, {u"--merge-worker-streams", u""}}, {}},
        LineCase{"TwoWordValueKeepsInnerBlanks", "--log-root \t my  logs \t \n", {{u"--log-root", u"my  logs"}}, {}},
        LineCase{"TabSeparatesKeyAndValue", "--key\tvalue\n", {{u"--key", u"value"}}, {}},
        LineCase{"TrailingBackslashesAllGo", "--a x\\\n--b x\\\\\\\n--c x\\y\n",
                 {{u"--a", u"x"}, {u"--b", u"x"}, {u"--c", u"x\\y"}}, {}},
        LineCase{"OnlyBackslashesLeaveNoValue", "--a \\\\\\\n", {{u"--a", u""}}, {}},
        LineCase{"BlankBeforeBackslashIsKept", "--a x \\\n--b x \\ \n", {{u"--a", u"x "}, {u"--b", u"x "}}, {}},
        LineCase{"KeyTakenAsWritten", "http 1\n-x 2\n---y 3\nk\\ v\n",
                 {{u"http", u"1"}, {u"-x", u"2"}, {u"---y", u"3"}, {u"k\\", u"v"}}, {}},
        LineCase{"NonAsciiUtf8", "--log-root /srv/Gr\xC3\xBC\xC3\x9F" "e/\xE6\x97\xA5\xF0\x9F\x98\x80\n"
                 "--\xC3\xA9t\xC3\xA9 x\n",
                 {{u"--log-root", u"/srv/Gr\u00FC\u00DFe/\u65E5\U0001F600"}, {u"--\u00E9t\u00E9", u"x"}}, {}},
        LineCase{"LastLineWithoutLineFeed", "--a 1\n--b 2", {{u"--a", u"1"}, {u"--b", u"2"}}, {}},
        LineCase{"EmptyText", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyLineReader, CrLfAndLfGiveTheSameResult) {
    std::string crlf;
    // A carriage return goes in front of each line feed, so the two texts differ in their line
    // ends and nowhere else.
    for (const char ch : sample_lf) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
    }
    const Seen a = read_lines(sample_lf), b = read_lines(crlf);
    EXPECT_EQ(a.entries, b.entries);
    EXPECT_EQ(a.comments, b.comments);
    // Two empty results would also be equal; the count shows that the lines were really read.
    EXPECT_EQ(3u, a.entries.size());
}

// Serves `before`, then fails the next read; `after` would follow if the
// reader went on reading.
class FailingBuffer : public std::streambuf {
public:
    // The get area must point into the member before_, since the parameter of similar name has
    // been moved from. These pointers stay in use until underflow replaces them, so before_ must
    // not change meanwhile.
    FailingBuffer(std::string before, std::string after) : before_(std::move(before)), after_(std::move(after)) {
        setg(before_.data(), before_.data(), before_.data() + before_.size());
    }
    // Stays 0 as long as the reader asks for nothing more once the read has failed.
    int reads_after_failure = 0;

protected:
    // Called when the current get area is used up. The first call throws, which std::istream turns
    // into badbit instead of passing the exception on. Later calls are counted and served from
    // after_, so a reader that carried on would visibly pick up extra text.
    int_type underflow() override {
        if (!failed_) {
            failed_ = true;
            throw std::ios_base::failure("read error");
        }
        ++reads_after_failure;
        // After the throw the get pointer still stands at the end of before_, so the first later
        // call installs after_. When that is used up too, the pointer equals its end and the
        // stream ends normally.
        if (gptr() == after_.data() + after_.size()) return traits_type::eof();
        setg(after_.data(), after_.data(), after_.data() + after_.size());
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string before_, after_;
    bool failed_ = false;
};

TEST(LegacyLineReader, StopsAtAReadErrorKeepingWhatCameBefore) {
    FailingBuffer buffer("--a 1\n--b 2\n--par", "tial\n--c 3\n");
    std::istream in(&buffer);
    const Seen seen = read_lines(in);
    // The piece "--par" read before the failure is still handed over, as a key without a value.
    // Reading on would have given "--partial" and a --c entry.
    EXPECT_EQ((entry_list{{u"--a", u"1"}, {u"--b", u"2"}, {u"--par", u""}}), seen.entries);
    // Shows that the reader stopped because of the failed read and not at a normal end of file.
    EXPECT_TRUE(in.bad());
    EXPECT_EQ(0, buffer.reads_after_failure);
}

// --- the legacy main configuration ----------------------------------------

// A parse step that records its argument list and returns a chosen code.
struct RecordingParse {
    // One element for each call, so a test can tell a step that ran once with an empty list from
    // one that never ran.
    std::vector<args> calls;
    // Means success unless a test sets it before running the step.
    boost::system::error_code result;
    // The returned function holds a pointer to this object, which must therefore stay in place for
    // as long as the step can be called.
    ti::parse_step step() {
        return [this](const args& a) {
            calls.push_back(a);
            return result;
        };
    }
};

TEST(LegacyMainConfig, AppendsKeyThenValueWhenNotEmptyAndReturnsTheParseCode) {
    TempDir dir;
    // The line "--auto-deploy \" leaves an empty value, so the key goes in alone, without an empty
    // argument after it. "my logs\\" loses both backslashes, and the last line has no line feed.
    qozel_test::write_file(dir.file("config/main_config"),
                           "# legacy instance\r\n--http 127.0.0.1:8080\r\n--auto-deploy \\\r\n"
                           "--log-root my logs\\\\\r\n--vak-root a\r\n--vak-root b");
    RecordingParse parse;
    // Any code other than success would do here: getting the same one back shows that the reader
    // returns what the parse step said.
    parse.result = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    EXPECT_EQ(parse.result, ti::read_legacy_main_config(dir.upath(), parse.step()));
    ASSERT_EQ(1u, parse.calls.size());
    // "my logs" stays a single argument despite its blank, the comment line leaves no trace, and
    // the repeated --vak-root is passed on twice, in file order.
    EXPECT_EQ((args{u"--http", u"127.0.0.1:8080", u"--auto-deploy", u"--log-root", u"my logs", u"--vak-root", u"a",
                    u"--vak-root", u"b"}),
              parse.calls[0]);
}

TEST(LegacyMainConfig, NoReadableConfigurationGivesTheParseStepAnEmptyList) {
    TempDir missing;
    TempDir folder;
    // Creates main_config itself as a folder, so the path exists but can't be read as a file.
    std::filesystem::create_directories(folder.file("config/main_config"));
    TempDir fifo;
    std::filesystem::create_directories(fifo.file("config"));
    ASSERT_EQ(0, ::mkfifo(fifo.file("config/main_config").c_str(), 0600));
    for (const TempDir* dir : {&missing, &folder, &fifo}) {
        RecordingParse parse;
        ::alarm(10);  // a reader that waits on the FIFO ends the run instead of hanging it
        // None of the three states is an error for the legacy reader: the parse step still runs
        // once and its success code comes back.
        EXPECT_EQ(boost::system::error_code(), ti::read_legacy_main_config(dir->upath(), parse.step()));
        ::alarm(0);
        ASSERT_EQ(1u, parse.calls.size()) << dir->str();
        EXPECT_TRUE(parse.calls[0].empty()) << dir->str();
    }
}

// --- choosing the format ----------------------------------------------------

// Counts the opens of a file while the object lives.
class OpenWatch {
public:
    // The file must exist already, and opens made before this point are not counted. IN_NONBLOCK
    // makes a read of an empty queue return at once, which opens() needs in order to finish.
    explicit OpenWatch(const std::string& path) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("inotify failed");
    }
    ~OpenWatch() { ::close(fd_); }
    // Empties the event queue, so each call counts the opens since the previous one, not since the
    // object was made.
    int opens() {
        // The events are read in place through inotify_event pointers, so the buffer needs that
        // type's alignment.
        alignas(inotify_event) char buf[4096];
        int count = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return count;
            // Records vary in size: a fixed header followed by len bytes of name. Stepping by the
            // header alone would land inside a name whenever len is not 0.
            for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++count;
        }
    }

private:
    int fd_ = -1;
};

TEST(LoadSettings, AVersionFailureIsReturnedAndNoConfigurationIsOpened) {
    struct row {
        const char* version;  // nullptr: no version file
        boost::system::error_code code;
        std::string sentence;  // after the instance root
    };
    const row rows[] = {
        {nullptr, ti::error_code::instance_version_file_error(),
         "unknown instance version -- error when open file \"ROOT/.zel_version\" No such file or directory"},
        {"2.0 beta\n", ti::error_code::instance_version_invalid(), "invalid instance version -- \"2.0 beta\" "}};
    for (const auto& r : rows) {
        TempDir dir;
        if (r.version) qozel_test::write_file(dir.file(".zel_version"), r.version);
        qozel_test::write_file(dir.file("config/main_config"), "--http 127.0.0.1:8080\n");
        // Created after the configuration has been written, because write_file's own open would be
        // counted otherwise.
        OpenWatch watch(dir.file("config/main_config"));
        ti::ServerSettings settings;
        const ti::ServerSettings before = settings;
        std::ostringstream out;
        EXPECT_EQ(r.code, ti::load_settings(dir.upath(), settings, out));
        EXPECT_EQ(0, watch.opens());
        // A failed load must leave the caller's record as it was, its root included.
        EXPECT_TRUE(settings == before);
        std::string sentence = r.sentence;
        // The folder's path isn't known until TempDir has made it, so the table holds a
        // placeholder that is filled in here.
        if (sentence.find("ROOT") != std::string::npos) sentence.replace(sentence.find("ROOT"), 4, dir.str());
        EXPECT_EQ(sentence, out.str());

        // The watch does see the reader open the file.
        RecordingParse parse;
        // Control for the zero above: if the watch were broken, that check would pass for the
        // wrong reason. The count also starts afresh here, since opens() emptied the queue before.
        ti::read_legacy_main_config(dir.upath(), parse.step());
        EXPECT_EQ(1, watch.opens());
    }
}


// An instance folder with a version file and, when given, a main configuration.
void make_instance(const TempDir& dir, const std::string& version, const char* config) {
    qozel_test::write_file(dir.file(".zel_version"), version);
    // A null config writes nothing, but it doesn't remove a configuration that is already in the
    // folder.
    if (config) qozel_test::write_file(dir.file("config/main_config"), config);
}

// The vak folders are given as b before a, so that keeping the file's order can be told from
// sorting. One line separates key and value with a tab.
const char* const legacy_config =
    "# a legacy instance\n"
    "--http 127.0.0.1:8080\n"
    "--pid-root run\n"
    "--vak-root b\n"
    "--vak-root a\n"
    "--log-severity debug\n"
    "--merge-worker-streams\tyes\n";

TEST(LoadSettings, InstancesBelow2Point0LoadTheLegacyFormat) {
    // 1.99.4294967295 has the largest value an unsigned 32-bit number can hold as its third part
    // and still lies below 2.0, since the first part decides.
    for (const char* version : {"1.0\n", "1.1.0\n", "1.99.4294967295\n"}) {
        TempDir dir;
        make_instance(dir, version, legacy_config);
        ti::ServerSettings settings;
        std::ostringstream out;
        ASSERT_EQ(boost::system::error_code(), ti::load_settings(dir.upath(), settings, out)) << out.str();
        EXPECT_EQ("", out.str());
        // The configuration names no root; it comes from the folder passed to load_settings.
        EXPECT_EQ(dir.upath(), settings.root());
        ASSERT_TRUE(settings.http());
        // An absent value falls back to an empty string, so the check fails with a readable
        // message instead of an access to an empty optional.
        EXPECT_EQ(u"127.0.0.1", settings.http()->host().value_or(u""));
        EXPECT_EQ(8080, settings.http()->port());
        // A relative folder means a folder of the instance.
        ASSERT_TRUE(settings.pid_root());
        EXPECT_EQ(dir.upath() / u"run", *settings.pid_root());
        // The legacy format keeps the folders in the order of their lines, whereas the XML reader
        // sorts them.
        EXPECT_EQ((std::vector<std::u16string>{u"b", u"a"}), settings.vak_roots());
        EXPECT_EQ(u"debug", settings.log_severity().value_or(u""));
        EXPECT_EQ(true, settings.merge_worker_streams().value_or(false));
    }
}

TEST(LoadSettings, ALegacyInstanceWithoutConfigurationGetsTheDefaults) {
    TempDir dir;
    make_instance(dir, "1.1\n", nullptr);
    ti::ServerSettings settings;
    std::ostringstream out;
    ASSERT_EQ(boost::system::error_code(), ti::load_settings(dir.upath(), settings, out)) << out.str();
    ti::ServerSettings expected;
    // The root is set even when no configuration exists, so the expected record is the default one
    // plus the root.
    expected.set_root(dir.upath());
    EXPECT_TRUE(expected == settings);
}

TEST(LoadSettings, ARejectedArgumentGivesTheParserCodeAndLeavesTheRecordAlone) {
    TempDir dir;
    // The valid --http line comes before the unknown key, so an unchanged record shows that
    // accepted options are not applied when a later one is rejected.
    make_instance(dir, "1.1\n", "--http 127.0.0.1:8080\n--foo bar\n");
    ti::ServerSettings settings;
    const ti::ServerSettings before = settings;
    std::ostringstream out;
    const auto ec = ti::load_settings(dir.upath(), settings, out);
    // Both halves of the code are checked, because the number alone could mean something else in
    // another category, such as the instance errors.
    EXPECT_EQ(&tav::config::settings_category(), &ec.category());
    EXPECT_EQ(static_cast<int>(tav::config::settings_errc::unknown_option), ec.value());
    EXPECT_EQ("unknown key '--foo' with value 'bar' (in file '" + ti::main_config_path(dir.upath()).utf8() +
                  "')",
              out.str());
    EXPECT_TRUE(before == settings);
}

// A rejected XML setting is named by the element the user wrote, and the
// file.
struct XmlRejection {
    const char* name;
    const char* body;  // inside the document element
    const char* sentence;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const XmlRejection& r, std::ostream* os) { *os << r.name; }

class XmlRejections : public ::testing::TestWithParam<XmlRejection> {};

TEST_P(XmlRejections, NameTheElementAndTheFile) {
    TempDir dir;
    // The document element here is <main-config>, while xml_same uses <zel>; the reader gets as
    // far as the child elements with both.
    make_instance(dir, "2.0\n", (std::string("<main-config>") + GetParam().body + "</main-config>").c_str());
    ti::ServerSettings settings;
    std::ostringstream out;
    // An error_code is true when it holds an error, so this asserts that loading fails.
    ASSERT_TRUE(ti::load_settings(dir.upath(), settings, out));
    EXPECT_EQ(std::string(GetParam().sentence) + " (in file '" + ti::main_config_path(dir.upath()).utf8() + "')",
              out.str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlRejections,
    ::testing::Values(
        XmlRejection{"HttpAddress", "<http><instance host='127.0.0.1' port='abc'/></http>",
                     "bad value '127.0.0.1:abc' for the host and port attributes of element <instance> in "
                     "<http>: expected HOST:PORT with a decimal port from 0 to 65535"},
        XmlRejection{"RestartWorkerChild", "<restart-worker><restart-interval>soon</restart-interval></restart-worker>",
                     "bad value 'soon' for element <restart-interval> in <restart-worker>: expected an "
                     "unsigned number"},
        XmlRejection{"UnknownControlChild", "<control><pid-folder>run</pid-folder></control>",
                     "unknown element <pid-folder> in <control> with value 'run'"},
        XmlRejection{"RepeatedControlChild", "<control><pid-root>a</pid-root><pid-root>b</pid-root></control>",
                     "element <pid-root> in <control> is given more than once (with value 'a' and with value 'b')"},
        XmlRejection{"AutoDeployChild", "<auto-deploy><interval>often</interval></auto-deploy>",
                     "bad value 'often' for element <interval> in <auto-deploy>: expected an unsigned number"}),
    [](const ::testing::TestParamInfo<XmlRejection>& info) { return std::string(info.param.name); });


// The same settings in both formats (the XML reader gives vak folders sorted).
const char* const legacy_same =
    "--http 127.0.0.1:8080\n--pid-root run\n--vak-root a\n--vak-root b\n"
    "--log-severity debug\n--merge-worker-streams yes\n";
// The folders stand as b before a here and as a before b in legacy_same, so the two records can't
// be equal unless the reader sorts them.
const char* const xml_same =
    "<?xml version=\"1.0\"?>\n"
    "<zel>\n"
    "  <http><instance host=\"127.0.0.1\" port=\"8080\"/></http>\n"
    "  <control><pid-root>run</pid-root></control>\n"
    "  <vak><v folder=\"b\"/><v folder=\"a\"/></vak>\n"
    "  <log><severity>debug</severity><merge-worker-streams>yes</merge-worker-streams></log>\n"
    "</zel>\n";

TEST(LoadSettings, InstancesFrom2Point0LoadXmlGivingWhatTheLegacyFormSays) {
    TempDir dir;
    make_instance(dir, "1.1\n", legacy_same);
    ti::ServerSettings legacy;
    std::ostringstream out;
    ASSERT_EQ(boost::system::error_code(), ti::load_settings(dir.upath(), legacy, out)) << out.str();
    // Makes sure that the legacy load took in real settings; otherwise two default records could
    // compare equal below.
    ASSERT_TRUE(legacy.http());

    // 10.0 shows that the parts are compared as numbers: compared as text, "10.0" would sort
    // before "2.0" and select the legacy format.
    for (const char* version : {"2.0\n", "2.0.0\n", "2.0.1\n", "2.1\n", "10.0\n"}) {
        // Reuses the same folder because the root is part of the record; another folder would make
        // the comparison fail.
        make_instance(dir, version, xml_same);
        ti::ServerSettings xml;
        ASSERT_EQ(boost::system::error_code(), ti::load_settings(dir.upath(), xml, out)) << version << out.str();
        EXPECT_TRUE(legacy == xml) << version;
        EXPECT_EQ(dir.upath(), xml.root());
    }
}

TEST(LoadSettings, TheFormatFollowsTheVersionNotTheContent) {
    TempDir dir;
    // An XML document in a legacy instance is read as lines, and its first
    // line is no option.
    make_instance(dir, "1.99\n", xml_same);
    ti::ServerSettings settings;
    const ti::ServerSettings before = settings;
    std::ostringstream out;
    const auto ec = ti::load_settings(dir.upath(), settings, out);
    EXPECT_EQ(&tav::config::settings_category(), &ec.category());
    // Read as a legacy line, the XML declaration has "<?xml" as its key, and the message about the
    // rejected option quotes it.
    EXPECT_NE(std::string::npos, out.str().find("<?xml")) << out.str();
    EXPECT_TRUE(before == settings);

    // Legacy lines in a current instance are no XML document: the reader's
    // exception passes through and the record is not touched.
    make_instance(dir, "2.0\n", legacy_same);
    // Written out by hand because just the start of the message is fixed here; the rest comes from
    // the XML reader.
    try {
        ti::load_settings(dir.upath(), settings, out);
        // Reached when load_settings returns normally, which would mean that the legacy lines were
        // accepted as XML.
        ADD_FAILURE() << "expected the XML reader to throw";
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can match nowhere but at the start, so a result of 0
        // means that the message begins with this text.
        EXPECT_EQ(0u, std::string(e.what()).rfind("failed to parse the main config file: ", 0)) << e.what();
    }
    EXPECT_TRUE(before == settings);
}

// Unlike a legacy instance, which falls back to the defaults, one from 2.0 on must have a
// configuration file.
TEST(LoadSettings, ACurrentInstanceWithoutConfigurationThrowsTheReadersError) {
    TempDir dir;
    make_instance(dir, "2.0\n", nullptr);
    ti::ServerSettings settings;
    const ti::ServerSettings before = settings;
    std::ostringstream out;
    EXPECT_THROW_MSG(ti::load_settings(dir.upath(), settings, out), std::runtime_error,
                     "failed to open the config file " + dir.file("config/main_config"));
    EXPECT_TRUE(before == settings);
    // This failure is reported through the exception alone; callers that print just the stream
    // would show nothing.
    EXPECT_EQ("", out.str());
}

}  // namespace
