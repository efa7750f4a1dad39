// The configuration check: which elements and attributes of an XML main
// configuration its reader passes over, and where each one is written.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/elapsed.hpp"
#include "support/fixtures.hpp"
#include <tav/instance/config_check.hpp>
#include <tav/instance/main_config.hpp>

namespace ti = tav::instance;
using qozel_test::TempDir;

namespace {

// The check's lines for `xml`, each without the file name before its line.
std::vector<std::string> check(const std::string& xml) {
    TempDir dir;
    qozel_test::write_file(dir.file("config/main_config"), xml);
    const std::string file = dir.file("config/main_config");
    std::vector<std::string> lines;
    for (const auto& item : ti::check_xml_main_config(dir.upath())) {
        std::string text = ti::ignored_setting_text(item);
        EXPECT_EQ(0u, text.find(file + ":")) << text;
        EXPECT_EQ(file, item.file.utf8());
        lines.push_back(text.substr(file.size()));
    }
    return lines;
}

using Lines = std::vector<std::string>;

TEST(ConfigCheck, EverySettingTheReaderReadsIsClean) {
    EXPECT_EQ(Lines{}, check("<?xml version=\"1.0\"?>\n"
                             "<any-name xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
                             "          xsi:noNamespaceSchemaLocation=\"main_config.xsd\">\n"
                             "  <!-- comment --> text between elements\n"
                             "  <http><instance host=\"127.0.0.1\" port=\"8080\">\n"
                             "    <request-size-limit>100</request-size-limit><enable-pipelinging>false</enable-pipelinging>\n"
                             "  </instance></http>\n"
                             "  <auto-deploy><auto-deploy>true</auto-deploy><root>d</root><anything/></auto-deploy>\n"
                             "  <control><pid-root>run</pid-root><pid-root>again</pid-root></control>\n"
                             "  <vak><a folder=\"x\"/><b folder=\"x\">text</b><c/></vak>\n"
                             "  <restart-worker><restart-interval>1</restart-interval><memory-trigger>2</memory-trigger>"
                             "<memory-target>3</memory-target><queue-time-trigger>4</queue-time-trigger>"
                             "<queue-time-target>5</queue-time-target></restart-worker>\n"
                             "  <log><severity>info</severity><rotation-size>1</rotation-size><archive-root>a</archive-root>"
                             "<archive-max-size>2</archive-max-size><root>logs</root>"
                             "<merge-worker-streams>true</merge-worker-streams></log>\n"
                             "</any-name>\n"));
}

TEST(ConfigCheck, NamesWhatIsIgnoredWhereItBegins) {
    const std::string groups = "(known here: <http>, <auto-deploy>, <control>, <vak>, <restart-worker> and <log>)";
    const struct {
        const char* what;
        std::string xml;
        Lines expected;
    } cases[] = {
        {"a misspelt group, with what is inside it",
         "<main-config>\n  <htpp>\n    <instance host=\"h\" port=\"1\"/>\n  </htpp>\n</main-config>\n",
         {":2:3: element <htpp> in <main-config> is ignored: no setting has this name " + groups}},
        {"a second group", "<c><log/><log><severity>x</severity></log></c>",
         {":1:10: element <log> in <c> is ignored: only the first <log> is read"}},
        {"a misspelt attribute", "<c>\n<http><instance hots=\"a\" port=\"1\"/></http></c>",
         {":2:17: attribute hots of <instance> in <c><http> is ignored: no setting has this name (known here: host "
          "and port)"}},
        {"an attribute on a multi-line tag", "<c>\n<log\n   level=\"x\"\n>\n</log></c>",
         {":3:4: attribute level of <log> in <c> is ignored: this element takes no attributes"}},
        {"an HTTP setting outside <instance>",
         "<c><http><instance port=\"1\"/><request-size-limit>5</request-size-limit><instance port=\"2\"/></http></c>",
         {":1:30: element <request-size-limit> in <c><http> is ignored: it is read only inside <instance>",
          ":1:72: element <instance> in <c><http> is ignored: only the first <instance> is read"}},
        {"<http> without <instance>", "<c>\n <http><request-size-limit>5</request-size-limit></http></c>",
         {":2:2: element <http> in <c> is ignored: it has no <instance>, which holds the HTTP address, so nothing in "
          "it is read"}},
        {"an element inside a setting", "<c><log><severity>info<x/></severity></log></c>",
         {":1:23: element <x> in <c><log><severity> is ignored: the element around it gives only its own text"}},
        {"a repeated and an unknown setting of a group",
         "<c><restart-worker><restart-interval>1</restart-interval><interval>5</interval>"
         "<restart-interval>2</restart-interval></restart-worker></c>",
         {":1:58: element <interval> in <c><restart-worker> is ignored: no setting has this name (known here: "
          "<restart-interval>, <memory-trigger>, <memory-target>, <queue-time-trigger> and <queue-time-target>)",
          ":1:80: element <restart-interval> in <c><restart-worker> is ignored: only the first <restart-interval> is "
          "read"}},
        {"an attribute of a folder", "<c><vak><a folder=\"f\" mode='r'/></vak></c>",
         {":1:23: attribute mode of <a> in <c><vak> is ignored: no setting has this name (known here: folder)"}},
        {"columns count characters", "<c>\n  <\xc3\xa9/><htpp/></c>",
         {":2:3: element <\xc3\xa9> in <c> is ignored: no setting has this name " + groups,
          ":2:7: element <htpp> in <c> is ignored: no setting has this name " + groups}},
        {"after a byte order mark and Windows line ends", "\xEF\xBB\xBF<c><htpp/>\r\n\r\n <x/></c>",
         {":1:4: element <htpp> in <c> is ignored: no setting has this name " + groups,
          ":3:2: element <x> in <c> is ignored: no setting has this name " + groups}},
        {"the document element's attribute", "<c version=\"2\"/>",
         {":1:4: attribute version of <c> is ignored: the document element's attributes give no setting"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, check(c.xml)) << c.what;
}

TEST(ConfigCheck, ManyIgnoredElementsOnOneLineAreCheckedQuickly) {
    // Finding each place from the start of its line would take minutes.
    TempDir dir;
    const std::size_t count = 200000;
    std::string xml = "<c>";
    for (std::size_t i = 0; i < count; ++i) xml += "<x/>";
    qozel_test::write_file(dir.file("config/main_config"), xml + "</c>");
    const qozel_test::Stopwatch took;
    const auto items = ti::check_xml_main_config(dir.upath());
    EXPECT_LT(took.ms(), qozel_test::hang_ms) << "ms";
    ASSERT_EQ(count, items.size());
    EXPECT_EQ(1u, items.back().line);
    EXPECT_EQ(4 + 4 * (count - 1), items.back().column);
}

TEST(ConfigCheck, AFileTheReaderRefusesIsRefusedAlike) {
    TempDir dir;
    qozel_test::write_file(dir.file("config/main_config"), "<main-config>\n  <log>\n");
    try {
        ti::check_xml_main_config(dir.upath());
        FAIL() << "no exception";
    } catch (const ti::main_config_error& e) {
        EXPECT_EQ(dir.file("config/main_config"), e.file().utf8());
        EXPECT_EQ(3u, e.line());
    }
}

}  // namespace
