// The XML main configuration reader: the element table and its rules, the
// failure texts, and documents that try to reach outside the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "support/elapsed.hpp"
#include "support/fixtures.hpp"
#include "xml_config_parser.hpp"
#include <tav/i18n/convert.hpp>
#include <tav/instance/main_config.hpp>

namespace ti = tav::instance;
using qozel_test::TempDir;

namespace {

const std::string parse_prefix = "failed to parse the main config file: ";

std::vector<std::string> utf8(const std::deque<std::u16string>& arguments) {
    std::vector<std::string> out;
    for (const auto& a : arguments) out.push_back(tav::i18n::ustring_to_utf8(a));
    return out;
}

// Writes `xml` as the main configuration of an instance in `dir`.
void write_config(const TempDir& dir, const std::string& xml) {
    qozel_test::write_file(dir.file("config/main_config"), xml);
}

std::vector<std::string> read_document(const std::string& xml) {
    TempDir dir;
    write_config(dir, xml);
    return utf8(ti::read_xml_main_config(dir.upath()));
}

// The text of `what` thrown by reading the configuration in `dir`, or
// "no exception".
std::string failure_of(const TempDir& dir) {
    // The arguments are dropped, as only the message counts. A successful read gives "no
    // exception", which begins with none of the expected prefixes, so such a test fails with a
    // readable text. An exception that is not a std::runtime_error passes through and fails the
    // test itself.
    try {
        ti::read_xml_main_config(dir.upath());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

bool begins_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

using Args = std::vector<std::string>;

struct TableCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores only.
    const char* name;
    const char* xml;
    Args expected;
};

class XmlTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(XmlTable, GivesTheArgumentsOfTheTable) {
    EXPECT_EQ(GetParam().expected, read_document(GetParam().xml));
}

// The order of the expected arguments comes from the reader, not from the document, except that
// the children of auto-deploy and control keep document order; vak folders are sorted and made
// distinct. In VakFoldersDistinctAndSorted the folders b, a, b, B come out as B, a, b, since
// capitals sort before small letters. The value of an element is its first text node that is a
// direct child: in FirstTextAfterCdataAndElement the CDATA section and the text inside b are
// passed over, and d is taken, not e. Without such a node the name stands alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, XmlTable,
    ::testing::Values(
        // Every row, given in scrambled document order, comes out in table order.
        TableCase{"AllRowsInTableOrder",
                  "<?xml version=\"1.0\"?>\n"
                  "<server>\n"
                  " <log><merge-worker-streams>yes</merge-worker-streams><root>/l</root>"
                  "<archive-max-size>9</archive-max-size><archive-root>/a</archive-root>"
                  "<rotation-size>8</rotation-size><severity>info</severity></log>\n"
                  " <restart-worker><queue-time-target>5</queue-time-target>"
                  "<queue-time-trigger>4</queue-time-trigger><memory-target>3</memory-target>"
                  "<memory-trigger>2</memory-trigger><restart-interval>1</restart-interval>"
                  "</restart-worker>\n"
                  " <vak><v folder=\"/v2\"/><v folder=\"/v1\"/></vak>\n"
                  " <control><port>7</port></control>\n"
                  " <auto-deploy><root>/d</root></auto-deploy>\n"
                  " <http><instance host=\"h\" port=\"80\"><enable-pipelinging/>"
                  "<request-size-limit>64</request-size-limit></instance></http>\n"
                  " <unknown><severity>ignored</severity></unknown>\n"
                  "</server>\n",
                  {"--http", "h:80", "--request-size-limit", "64", "--enable-http-pipelinging",
                   "--auto-deploy-root", "/d", "--port", "7", "--vak-root", "/v1", "--vak-root",
                   "/v2", "--worker-restart-interval", "1", "--worker-memory-trigger", "2",
                   "--worker-memory-target", "3", "--queue-time-trigger", "4",
                   "--queue-time-target", "5", "--log-severity", "info", "--log-rotation-size",
                   "8", "--log-archive-root", "/a", "--log-archive-max-size", "9", "--log-root",
                   "/l", "--merge-worker-streams", "yes"}},
        TableCase{"AnyDocumentElementName", "<x-y><log><severity>s</severity></log></x-y>",
                  {"--log-severity", "s"}},
        TableCase{"NothingKnown", "<c><other/><severity>s</severity></c>", {}},
        TableCase{"OnlyDirectChildren", "<c><x><log><severity>s</severity></log></x></c>", {}},
        TableCase{"PrefixIsPartOfTheName",
                  "<c xmlns:p=\"urn:p\"><p:log><severity>s</severity></p:log>"
                  "<log><p:severity>t</p:severity></log></c>",
                  {}},
        TableCase{"DefaultNamespaceKeepsNames",
                  "<c xmlns=\"urn:p\"><log><severity>s</severity></log></c>",
                  {"--log-severity", "s"}},
        TableCase{"HttpWithPortOnly", "<c><http><instance port=\"8080\"/></http></c>",
                  {"--http", ":8080"}},
        TableCase{"HttpWithHostOnly", "<c><http><instance host=\"h\"/></http></c>", {"--http", "h:"}},
        TableCase{"HttpWithoutAttributes", "<c><http><instance/></http></c>", {"--http", ":"}},
        TableCase{"HttpWithoutInstanceIgnoresItsChildren",
                  "<c><http><request-size-limit>1</request-size-limit><enable-pipelinging/>"
                  "</http><request-size-limit>2</request-size-limit></c>",
                  {}},
        TableCase{"PipeliningSwitchIgnoresContent",
                  "<c><http><instance><enable-pipelinging>false</enable-pipelinging>"
                  "</instance></http></c>",
                  {"--http", ":", "--enable-http-pipelinging"}},
        TableCase{"SecondHttpAndInstanceIgnored",
                  "<c><http><instance port=\"1\"/><instance port=\"2\"/></http>"
                  "<http><instance port=\"3\"/></http></c>",
                  {"--http", ":1"}},
        TableCase{"EmptyElementGivesNameAlone", "<c><log><severity/><root></root></log></c>",
                  {"--log-severity", "--log-root"}},
        TableCase{"BlanksAndLineFeedsKept", "<c><log><severity> in fo\n\t</severity></log></c>",
                  {"--log-severity", " in fo\n\t"}},
        TableCase{"TextSplitByCommentGivesFirstPart",
                  "<c><log><severity>in<!-- x -->fo</severity></log></c>", {"--log-severity", "in"}},
        TableCase{"CdataOnlyGivesNoValue",
                  "<c><log><severity><![CDATA[info]]></severity></log></c>", {"--log-severity"}},
        TableCase{"FirstTextAfterCdataAndElement",
                  "<c><log><severity><![CDATA[a]]><b>c</b>d<?pi x?>e</severity></log></c>",
                  {"--log-severity", "d"}},
        TableCase{"CharacterReferencesAndUtf8",
                  "<c><log><severity>&lt;\xc3\xa9&#x4e2d;&gt;</severity></log></c>",
                  {"--log-severity", "<\xc3\xa9\xe4\xb8\xad>"}},
        TableCase{"AutoDeployPrefixesItsChildren",
                  "<c><auto-deploy><root>r</root>text<!-- c --><auto-deploy>a</auto-deploy>"
                  "<x/><root>r2</root></auto-deploy></c>",
                  {"--auto-deploy-root", "r", "--auto-deploy", "a", "--auto-deploy-x",
                   "--auto-deploy-root", "r2"}},
        TableCase{"ControlNamesChildrenAsThemselves",
                  "<c><control><a>1</a><control>2</control> <a>3</a><b/></control></c>",
                  {"--a", "1", "--control", "2", "--a", "3", "--b"}},
        TableCase{"SecondGroupIgnored",
                  "<c><control><a>1</a></control><control><b>2</b></control>"
                  "<auto-deploy/><auto-deploy><x>3</x></auto-deploy></c>",
                  {"--a", "1"}},
        TableCase{"VakFoldersDistinctAndSorted",
                  "<c><vak><v folder=\"b\"/><w folder=\"a\"/>text<v folder=\"b\"/>"
                  "<v folder=\"B\">ignored</v></vak></c>",
                  {"--vak-root", "B", "--vak-root", "a", "--vak-root", "b"}},
        TableCase{"VakChildWithoutFolderGivesNameAlone",
                  "<c><vak><v folder=\"a\"/><v/><v folder=\"\"/></vak></c>",
                  {"--vak-root", "--vak-root", "a"}},
        TableCase{"SecondLogAndSecondSeverityIgnored",
                  "<c><log><severity>a</severity><severity>b</severity></log>"
                  "<log><root>r</root></log></c>",
                  {"--log-severity", "a"}},
        TableCase{"PartialRestartWorker",
                  "<c><restart-worker><memory-target>3</memory-target>"
                  "<restart-interval>1</restart-interval></restart-worker></c>",
                  {"--worker-restart-interval", "1", "--worker-memory-target", "3"}},
        // Validation reports errors against the DTD; they change nothing.
        TableCase{"InvalidAgainstItsDtdStillRead",
                  "<!DOCTYPE c [<!ELEMENT c EMPTY>]><c><log><severity>s</severity></log></c>",
                  {"--log-severity", "s"}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

}  // namespace

// A trailing slash on the root does not double the separator, and a relative root stays relative
// instead of being resolved against the current folder.
TEST(XmlMainConfig, PathIsConfigMainConfigUnderTheRoot) {
    EXPECT_EQ(u"/srv/i/config/main_config", ti::main_config_path(tav::util::upath(u"/srv/i")).ustring());
    EXPECT_EQ(u"/srv/i/config/main_config", ti::main_config_path(tav::util::upath(u"/srv/i/")).ustring());
    EXPECT_EQ(u"rel/config/main_config", ti::main_config_path(tav::util::upath(u"rel")).ustring());
}

TEST(XmlMainConfig, FailureTexts) {
    TempDir dir;
    EXPECT_THROW_MSG(ti::read_xml_main_config(dir.upath()), std::runtime_error,
                     "failed to open the config file " + dir.file("config/main_config"));
    // A link that leads nowhere, or only to itself, is no file either.
    std::filesystem::create_directories(dir.file("config"));
    // A link's target is stored as given and resolved from the link's own folder, so "missing"
    // points at a name that is not there and "main_config" at the link itself, an endless loop for
    // the system.
    for (const std::string target : {"missing", "main_config"}) {
        std::filesystem::create_symlink(target, dir.file("config/main_config"));
        EXPECT_THROW_MSG(ti::read_xml_main_config(dir.upath()), std::runtime_error,
                         "failed to open the config file " + dir.file("config/main_config"));
        std::filesystem::remove(dir.file("config/main_config"));
    }

    // Inputs that can be opened but not parsed. The empty file belongs here as well: it exists, so
    // it is a parse failure and not an open failure.
    struct {
        const char* what;
        std::string content;
    } const cases[] = {
        {"not XML", "severity = info\n"},
        {"empty", ""},
        {"not well-formed", "<c><log></c>"},
        {"two document elements", "<c/><d/>"},
        {"undeclared entity", "<c>&nope;</c>"},
    };
    for (const auto& c : cases) {
        write_config(dir, c.content);
        const std::string text = failure_of(dir);
        EXPECT_TRUE(begins_with(text, parse_prefix) && text.size() > parse_prefix.size())
            << c.what << ": " << text;
    }

    // Something that exists but cannot be read as a document.
    std::remove(dir.file("config/main_config").c_str());
    std::filesystem::create_directory(dir.file("config/main_config"));
    const std::string text = failure_of(dir);
    EXPECT_TRUE(begins_with(text, parse_prefix)) << text;
}

// The exception says where the fault is: file, line and column of a syntax
// error, the system's reason for a file that cannot be read; what() stays
// the reader's message.
TEST(XmlMainConfig, FailuresCarryTheirPlace) {
    TempDir dir;
    const std::string file = dir.file("config/main_config");
    // Hands back a copy of the exception, so its fields can be examined after the handler has
    // ended. If nothing is thrown, an object made with the text "no exception", an empty path and
    // zero for line and column is returned, and the comparisons that follow fail on it.
    const auto error_of = [&]() -> ti::main_config_error {
        try {
            ti::read_xml_main_config(dir.upath());
        } catch (const ti::main_config_error& e) {
            return e;
        }
        return ti::main_config_error("no exception", tav::util::upath(), "", 0, 0);
    };

    const auto missing = error_of();
    EXPECT_EQ("failed to open the config file " + file, std::string(missing.what()));
    EXPECT_EQ(file + ": No such file or directory", missing.located());
    EXPECT_EQ(0u, missing.line());

    struct {
        const char* what;
        std::string content;
        unsigned long line;
        unsigned long column;
    } const cases[] = {
        {"unclosed at the end", "<main-config>\n  <log>\n    <severity>info</severity>\n", 4, 1},
        {"mismatched end tag", "<main-config>\n<log></control>\n</main-config>\n", 2, 8},
        {"bad attribute", "<main-config>\n  <http><instance port=41051/></http>\n</main-config>", 2, 24},
    };
    for (const auto& c : cases) {
        write_config(dir, c.content);
        const auto e = error_of();
        EXPECT_EQ(parse_prefix + e.reason(), std::string(e.what())) << c.what;
        EXPECT_EQ(file, e.file().utf8()) << c.what;
        EXPECT_EQ(c.line, e.line()) << c.what << ": " << e.located();
        EXPECT_EQ(c.column, e.column()) << c.what << ": " << e.located();
        EXPECT_EQ(file + ":" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": " + e.reason(),
                  e.located());
    }

    std::remove(file.c_str());
    std::filesystem::create_directory(file);
    EXPECT_EQ(file + ": Is a directory", error_of().located());
}

TEST(XmlMainConfig, RootNameIsPassedByteForByte) {
    TempDir dir;
    // The second name is not valid UTF-8, so a conversion that replaces bad bytes would look for
    // another folder. In the third, %23 would turn into # if the path were treated as a URL and
    // decoded.
    for (const std::string name : {"r-\xc3\xa9", "r-\xff\xfe", "r x&%23"}) {
        const std::string root = dir.file(name);
        qozel_test::write_file(root + "/config/main_config", "<c><log><severity>s</severity></log></c>");
        EXPECT_EQ((Args{"--log-severity", "s"}), utf8(ti::read_xml_main_config(tav::util::upath(root)))) << name;
    }
}

TEST(XmlMainConfig, FifoAtThePathIsRefusedWithoutWaiting) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("config"));
    const std::string fifo = dir.file("config/main_config");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // Should the read wait for a writer, this gives it one after a while, so
    // that the test ends either way.
    std::atomic<bool> done{false};
    // Looks at done every 10 ms, so a prompt read lets the thread end soon; otherwise it goes on
    // after hang_ms. done is atomic because both threads use it.
    std::thread rescue([&] {
        const qozel_test::Stopwatch waiting;
        while (!done && waiting.ms() < qozel_test::hang_ms) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        // O_NONBLOCK makes this open fail when nobody is reading the FIFO, so the rescuer cannot
        // get stuck itself. A reader that is waiting gets a complete small document and then end
        // of file.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            (void)!::write(fd, "<c/>", 4);
            ::close(fd);
        }
    });
    const qozel_test::Stopwatch watch;
    const std::string text = failure_of(dir);
    // Taken before the join, which may add about 10 ms of the thread's sleep. done has to be set
    // before joining, or the join would last until hang_ms has passed.
    const long long took_ms = watch.ms();
    done = true;
    rescue.join();
    EXPECT_TRUE(begins_with(text, parse_prefix)) << text;
    EXPECT_LT(took_ms, qozel_test::hang_ms) << "ms";
}

TEST(XmlMainConfig, ReadsRepeatedlyAndAlongsideTheCallersOwnUse) {
    // A caller that uses the XML library itself keeps its initialisation and
    // its document across reads, failed ones included.
    xercesc::XMLPlatformUtils::Initialize();
    {
        static const XMLCh core[] = {u'C', u'o', u'r', u'e', 0};
        static const XMLCh top[] = {u't', u'o', u'p', 0};
        xercesc::DOMImplementation* impl = xercesc::DOMImplementationRegistry::getDOMImplementation(core);
        ASSERT_NE(nullptr, impl);
        // The caller owns this document and gives it back with release(). It stays alive through
        // the reads below to show that they leave the library usable.
        xercesc::DOMDocument* own = impl->createDocument(nullptr, top, nullptr);

        TempDir good;
        write_config(good, "<c><log><severity>s</severity></log></c>");
        TempDir bad;
        write_config(bad, "<c>");
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ((Args{"--log-severity", "s"}), utf8(ti::read_xml_main_config(good.upath())));
            EXPECT_TRUE(begins_with(failure_of(bad), parse_prefix));
        }
        EXPECT_EQ(std::u16string(u"top"), std::u16string(own->getDocumentElement()->getNodeName()));
        // Released before Terminate(), since the document's memory is managed by the library,
        // which must still be initialised to take it back.
        own->release();
    }
    xercesc::XMLPlatformUtils::Terminate();
}

TEST(XmlMainConfigDeathTest, ReadsAfterTheProcessWideInitialisationIsGone) {
    // Reads that run at exit, after the reader's own process-wide hold on
    // the XML library has been released, initialise and terminate it fully
    // themselves, a failing parse included.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program afresh for the child, so the first read there
    // is really the first of its process and takes the hold after the handler has been registered.
    // A plain fork would inherit a hold taken by earlier tests, and the order at exit would be
    // another.
    EXPECT_EXIT(
        {
            static TempDir good;
            static TempDir bad;
            write_config(good, "<c><log><severity>s</severity></log></c>");
            write_config(bad, "<c>");
            // Registered before the first read takes the hold, so it runs
            // after the hold's release.
            std::atexit([] {
                // Exit handlers and the destructors of static objects run in reverse order of
                // registration. good and bad were constructed before the handler was registered,
                // so they have not been destroyed yet, and being static they can be used without a
                // capture. The failing read sits between two good ones to show that its cleanup
                // leaves the next able to start again.
                bool ok = utf8(ti::read_xml_main_config(good.upath())) == Args{"--log-severity", "s"};
                ok = ok && begins_with(failure_of(bad), parse_prefix);
                ok = ok && utf8(ti::read_xml_main_config(good.upath())) == Args{"--log-severity", "s"};
                // EXPECT_EXIT matches the child's standard error, and the exit code is 0 for a
                // right and a wrong result alike, so this text tells them apart.
                std::fputs(ok ? "late reads ok\n" : "late reads wrong\n", stderr);
                std::fflush(stderr);
            });
            ti::read_xml_main_config(good.upath());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "late reads ok");
}

// ---------------------------------------------------------------------------
// Documents that reach outside the file.

namespace {

// A TCP listener on 127.0.0.1 that accepts and counts every connection
// until it is destroyed.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // sin_port is left 0, so the kernel picks a free port and getsockname() reads it back. The
        // descriptor is closed by hand on failure because the destructor does not run when the
        // constructor throws.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd_);
            throw std::runtime_error("listen failed");
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                // The wait is cut to 20 ms so that stop_ is seen soon; a bare accept() would block
                // until the next connection and hold up the destructor.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) {
                    const int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        // Counted before the close, so a client that has seen its connection end
                        // finds it in accepted().
                        ++accepted_;
                        ::close(c);  // a fetch fails at once instead of waiting
                    }
                }
            }
        });
    }
    ~Listener() {
        // The order matters: the thread has to be told to stop before it is joined, and the
        // descriptor is closed only when nobody polls it any longer. Destroying a thread that can
        // still be joined would end the program.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::string url(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }
    // Connections accepted so far. A fetch waits for the answer, so it has
    // been accepted by the time the read returns.
    int accepted() const { return accepted_; }
    // The same after a short grace for a connection still in flight.
    int settled() const {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return accepted_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// The whole text content of the document `xml` as parsed, and its arguments.
struct Parsed {
    std::string text;
    Args arguments;
};

Parsed parse_document(const TempDir& dir, const std::string& xml) {
    write_config(dir, xml);
    // Uses the parser directly because the arguments alone would hide text that lands outside the
    // known elements. The parser has to outlive the conversions, since text points into memory of
    // the document.
    const ti::XmlConfigParser parser(ti::main_config_path(dir.upath()));
    const XMLCh* text = parser.document()->getDocumentElement()->getTextContent();
    return {tav::i18n::ustring_to_utf8(text == nullptr ? u"" : text), utf8(ti::collect_arguments(parser))};
}

}  // namespace

TEST(XmlMainConfigSafety, ContentReferringToAnExternalEntityIsRefused) {
    TempDir dir;
    qozel_test::write_file(dir.file("secret"), "TOPSECRET");
    const std::string secret = dir.file("secret");
    const std::string refused = parse_prefix + "the document refers to the external entity '";
    const std::string tail = "', and external entities are not read";
    // An empty failure marks a document that has to be read. The others are compared in full,
    // which also shows that the file's content does not slip into the message. In the nested case
    // the message names x, which is external, and not i, by which the content reaches it.
    const struct {
        std::string xml;
        std::string failure;
    } cases[] = {
        {"<!DOCTYPE c [<!ENTITY e SYSTEM \"" + secret + "\">]><c><log><root>&e;</root></log></c>",
         refused + "e" + tail},
        {"<!DOCTYPE c [<!ENTITY s SYSTEM \"file://" + secret + "\">]><c><log><severity>&s;</severity></log></c>",
         refused + "s" + tail},
        {"<!DOCTYPE c [<!ENTITY p PUBLIC \"-//x//y//EN\" \"" + secret + "\">]><c>&p;</c>", refused + "p" + tail},
        // Through an internal entity whose text refers to it.
        {"<!DOCTYPE c [<!ENTITY x SYSTEM \"" + secret + "\"><!ENTITY i \"a&x;\">]><c><log><root>&i;</root></log></c>",
         refused + "x" + tail},
        // Declared but not referred to: read as usual.
        {"<!DOCTYPE c [<!ENTITY e SYSTEM \"" + secret + "\">]><c><log><root>r</root></log></c>", ""},
    };
    for (const auto& c : cases) {
        write_config(dir, c.xml);
        if (c.failure.empty()) {
            EXPECT_EQ((Args{"--log-root", "r"}), utf8(ti::read_xml_main_config(dir.upath()))) << c.xml;
        } else {
            EXPECT_EQ(c.failure, failure_of(dir)) << c.xml;
        }
    }
}

TEST(XmlMainConfigSafety, ExternalEntitiesNamingLocalFilesAreNotRead) {
    TempDir dir;
    qozel_test::write_file(dir.file("secret"), "TOPSECRET");
    qozel_test::write_file(dir.file("secret.dtd"),
                           "<!ENTITY leak \"DTDSECRET\"><!ENTITY % p \"PESECRET\">");
    const std::string secret = dir.file("secret");
    const std::string dtd = dir.file("secret.dtd");
    // Three ways to bring in a foreign DTD: a parameter entity used inside the internal subset, a
    // SYSTEM identifier and a PUBLIC one.
    const std::string documents[] = {
        "<!DOCTYPE c [<!ENTITY % s SYSTEM \"" + dtd + "\"> %s;]><c>&leak;</c>",
        "<!DOCTYPE c SYSTEM \"" + dtd + "\"><c>&leak;</c>",
        "<?xml version=\"1.0\"?><!DOCTYPE c PUBLIC \"-//x//y//EN\" \"" + dtd + "\"><c>&leak;</c>",
    };
    for (const auto& xml : documents) {
        // Unlike a reference to an external entity in the content, these documents must be read
        // without an exception. What becomes of &leak; is left open, as long as no text from the
        // file shows up.
        try {
            const Parsed p = parse_document(dir, xml);
            EXPECT_EQ(std::string::npos, p.text.find("SECRET")) << xml << "\n -> " << p.text;
            for (const auto& a : p.arguments) EXPECT_EQ(std::string::npos, a.find("SECRET")) << xml;
        } catch (const std::exception& e) {
            ADD_FAILURE() << xml << "\n -> " << e.what();
        }
    }
    // A document with an external DTD subset is otherwise read as usual.
    EXPECT_EQ((Args{"--log-severity", "s"}),
              parse_document(dir, "<!DOCTYPE c SYSTEM \"" + dtd + "\"><c><log><severity>s</severity></log></c>")
                  .arguments);
}

TEST(XmlMainConfigSafety, NothingIsFetchedOverTheNetwork) {
    Listener listener;
    TempDir dir;
    const std::string body = "<log><severity>s</severity></log>";
    // An external DTD, a parameter entity, an entity declared but not used, and a schema hint
    // without and with a namespace. Each may be ignored but not fetched, so the expected arguments
    // are the same for all five.
    const std::string documents[] = {
        "<!DOCTYPE c SYSTEM \"" + listener.url("c.dtd") + "\"><c>" + body + "</c>",
        "<!DOCTYPE c [<!ENTITY % p SYSTEM \"" + listener.url("p.ent") + "\"> %p;]><c>" + body + "</c>",
        "<!DOCTYPE c [<!ENTITY e SYSTEM \"" + listener.url("e.ent") + "\">]><c>" + body + "</c>",
        "<c xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"" +
            listener.url("c.xsd") + "\">" + body + "</c>",
        "<c xmlns=\"urn:q\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"urn:q " + listener.url("q.xsd") + "\">" + body + "</c>",
    };
    for (const auto& xml : documents) {
        const int before = listener.accepted();
        write_config(dir, xml);
        try {
            EXPECT_EQ((Args{"--log-severity", "s"}), utf8(ti::read_xml_main_config(dir.upath()))) << xml;
        } catch (const std::exception& e) {
            ADD_FAILURE() << xml << "\n -> " << e.what();
        }
        EXPECT_EQ(before, listener.accepted()) << xml;
    }
    // Referred to in the content: refused, and still not fetched.
    const int before = listener.accepted();
    write_config(dir, "<!DOCTYPE c [<!ENTITY e SYSTEM \"" + listener.url("e.ent") + "\">]><c>&e;" + body + "</c>");
    EXPECT_EQ(parse_prefix + "the document refers to the external entity 'e', and external entities are not read",
              failure_of(dir));
    EXPECT_EQ(before, listener.accepted());
    // The listener serves this test alone, so the total has to be zero; the grace period also
    // catches a connection opened without waiting for its answer.
    EXPECT_EQ(0, listener.settled());
}

TEST(XmlMainConfigSafety, RelativeRootThatLooksLikeAUrlIsALocalFolder) {
    Listener listener;
    TempDir dir;
    // The folder "http:" inside the current folder, holding "127.0.0.1:PORT".
    const std::string url = listener.url("");
    const std::string root = url.substr(0, url.size() - 1);  // http://127.0.0.1:PORT
    // The file system takes the two slashes as one, so the path leads through the folder "http:".
    // The listener waits on that very address and would count a connection if the root were taken
    // for a URL.
    qozel_test::write_file(dir.file(root + "/config/main_config"), "<c><log><severity>s</severity></log></c>");
    const std::string previous = std::filesystem::current_path().string();
    // The current folder belongs to the whole process, so it is put back before the checks, and
    // the exception is caught so that this happens after a failed read too.
    std::filesystem::current_path(dir.str());
    Args got;
    try {
        got = utf8(ti::read_xml_main_config(tav::util::upath(root)));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    std::filesystem::current_path(previous);
    EXPECT_EQ((Args{"--log-severity", "s"}), got);
    EXPECT_EQ(0, listener.settled());
}

TEST(XmlMainConfigSafety, NestedEntityBombIsRefusedQuickly) {
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE c [\n<!ENTITY l0 \"lol\">\n";
    // Each level refers ten times to the one before: l1 is 10 times "lol", l2 100 times, and l9 a
    // billion times, three billion characters from a file of less than 1 kB.
    for (int i = 1; i <= 9; ++i) {
        xml += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) xml += "&l" + std::to_string(i - 1) + ";";
        xml += "\">\n";
    }
    TempDir dir;
    // Tried in element text and in an attribute value, so that a limit kept for only one of them
    // does not pass.
    for (const char* use : {"<c><control><k>&l9;</k></control></c>",
                                   "<c><vak><v folder=\"&l9;\"/></vak></c>"}) {
        write_config(dir, xml + "]>\n" + use);
        const qozel_test::Stopwatch watch;
        const std::string text = failure_of(dir);
        const long long took_ms = watch.ms();
        EXPECT_TRUE(begins_with(text, parse_prefix)) << use << ": " << text;
        EXPECT_LT(took_ms, qozel_test::hang_ms) << "ms, " << use;
    }
}

TEST(XmlMainConfigSafety, LargeEntityReferencedOftenIsRefusedQuickly) {
    // A few thousand references (within the expansion limit) to one entity
    // of 100,000 characters: about 130 kB of file, gigabytes of text.
    const std::string big = "<!DOCTYPE c [<!ENTITY b \"" + std::string(100000, 'x') + "\">]>\n";
    std::string refs;
    // 9,000 times 100,000 is 900 million characters, or 1.8 GB at two bytes each. The entity
    // refers to no other, so a limit on the number of expansions alone would let this through.
    for (int i = 0; i < 9000; ++i) refs += "&b;";
    TempDir dir;
    for (const std::string& use : {"<c><control><k>" + refs + "</k></control></c>",
                                   "<c><vak><v folder=\"" + refs + "\"/></vak></c>"}) {
        write_config(dir, big + use);
        const qozel_test::Stopwatch watch;
        const std::string text = failure_of(dir);
        const long long took_ms = watch.ms();
        // Only the first 20 characters identify the document, as the whole text would put 27,000
        // characters of references into the failure message.
        EXPECT_TRUE(begins_with(text, parse_prefix)) << use.substr(0, 20) << ": " << text;
        EXPECT_LT(took_ms, qozel_test::hang_ms) << "ms, " << use.substr(0, 20);
    }
}

TEST(XmlMainConfigSafety, EntitiesWithinTheLimitsStillExpand) {
    TempDir dir;
    // The counterpart of the two tests before: b becomes &a;&a; and then AA, and the predefined
    // &amp; a plain ampersand, so /&b;/&amp; is read as /AA/&. A limit that refused small nested
    // entities would fail here.
    write_config(dir,
                 "<!DOCTYPE c [<!ENTITY a \"A\"><!ENTITY b \"&a;&a;\">]>"
                 "<c><vak><v folder=\"/&b;/&amp;\"/></vak></c>");
    EXPECT_EQ((Args{"--vak-root", "/AA/&"}), utf8(ti::read_xml_main_config(dir.upath())));
}
