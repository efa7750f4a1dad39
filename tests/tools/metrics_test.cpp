// The metrics writer: label values, the sample handed back from a child,
// and the exposition's series.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/metrics.hpp"

namespace {

using tav::instance::instance_state;

TEST(MetricsLabelValue, EscapesTheFormatsCharactersAndPercentEncodesWhatIsNotUtf8) {
    const struct {
        const char* what;
        std::string bytes;
        std::string label;
    } cases[] = {
        {"plain path", "/srv/a b", "/srv/a b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"double quote", "a\"b", "a\\\"b"},
        {"line feed", "a\nb", "a\\nb"},
        {"percent, so that decoding is unambiguous", "50%", "50%25"},
        {"UTF-8 as it is", "/srv/\xC3\xA9t\xC3\xA9", "/srv/\xC3\xA9t\xC3\xA9"},
        {"byte that is not UTF-8", "/srv/\xFF", "/srv/%FF"},
        {"overlong form, byte by byte", "\xC0\xAF", "%C0%AF"},
        {"sequence cut short at the end", "x\xE2\x82", "x%E2%82"},
        {"tab and carriage return kept", "a\tb\rc", "a\tb\rc"},
    };
    for (const auto& c : cases) EXPECT_EQ(zel::metrics_label_value(c.bytes), c.label) << c.what;
}

TEST(MetricsSample, TextRoundTripsAndRejectsWhatIsNoSample) {
    zel::status_sample s;
    s.root = "/srv/a";
    s.state = instance_state::crashed;
    s.master_pid = 4321;
    s.taken = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
    zel::status_sample back;
    ASSERT_TRUE(zel::sample_from_text("/srv/b", zel::sample_text(s), back));
    EXPECT_EQ(back.root, "/srv/b");  // the root is the caller's, not the text's
    EXPECT_EQ(back.state, s.state);
    EXPECT_EQ(back.master_pid, s.master_pid);
    EXPECT_EQ(back.taken, s.taken);

    for (const char* text : {"", "crashed", "crashed 12", "no-such-state 1 2", "crashed x 2"}) {
        zel::status_sample untouched;
        EXPECT_FALSE(zel::sample_from_text("/srv/b", text, untouched)) << text;
    }
}

TEST(MetricsText, OneSeriesPerStateAndRootWithTheRootsStateSet) {
    zel::status_sample s;
    s.root = "/srv/q\"x";
    s.state = instance_state::running;
    s.master_pid = 77;
    s.taken = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
    const std::string text = zel::metrics_text({s});
    const std::string label = "root=\"/srv/q\\\"x\"";
    int ones = 0, zeros = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("qozel_instance_state{", 0) != 0) continue;
        EXPECT_NE(line.find(label), std::string::npos) << line;
        if (line.find("state=\"running\"} 1") != std::string::npos) ++ones;
        else if (line.size() >= 2 && line.compare(line.size() - 2, 2, " 0") == 0) ++zeros;
        else ADD_FAILURE() << "unexpected series: " << line;
    }
    EXPECT_EQ(ones, 1);
    EXPECT_GT(zeros, 0);
    EXPECT_NE(text.find("qozel_instance_master_pid{" + label + "} 77\n"), std::string::npos);
    EXPECT_NE(text.find("qozel_instance_state_timestamp_seconds{" + label + "} 1.500\n"), std::string::npos);
    for (const char* family :
         {"qozel_instance_state", "qozel_instance_master_pid", "qozel_instance_state_timestamp_seconds"}) {
        EXPECT_NE(text.find(std::string("# TYPE ") + family + " gauge\n"), std::string::npos) << family;
        EXPECT_NE(text.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
    }
}

}  // namespace
