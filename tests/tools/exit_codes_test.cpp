// The exit-code table: the codes, the rows --json reads and the text --help
// prints all agree.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/exit_codes.hpp"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The cell's lines as --help should show them: a line feed in a cell starts
// a continuation line.
std::vector<std::string> cell_lines(const char* cell) {
    return lines_of(cell ? std::string(cell) : std::string("-"));
}

TEST(ExitCodeTable, EveryConstantHasItsRowAndEachSideAllOrNothing) {
    const struct {
        int code;
        bool status_side;
    } constants[] = {
        {zel::exit_code::done, false},         {zel::exit_code::failed, false},
        {zel::exit_code::usage, false},        {zel::exit_code::not_running, false},
        {zel::exit_code::server_status, false}, {zel::exit_code::other_instance, false},
        {zel::exit_code::ignored_settings, false}, {zel::status_code::running, true},
        {zel::status_code::crashed, true},     {zel::status_code::stopped, true},
        {zel::status_code::unknown, true},
    };
    for (const auto& c : constants) {
        const zel::exit_code_row* row = zel::exit_code_row_of(c.code);
        ASSERT_NE(row, nullptr) << c.code;
        const zel::exit_code_side& side = c.status_side ? row->status : row->action;
        EXPECT_NE(side.outcome, nullptr) << c.code;
    }
    std::set<int> codes;
    for (const auto& row : zel::exit_code_table) {
        EXPECT_TRUE(codes.insert(row.code).second) << "code " << row.code << " has two rows";
        for (const zel::exit_code_side* side : {&row.status, &row.action}) {
            const bool used = side->outcome != nullptr;
            EXPECT_EQ(side->meaning != nullptr, used) << row.code;
            EXPECT_EQ(side->help != nullptr, used) << row.code;
        }
    }
    EXPECT_EQ(zel::exit_code_row_of(99), nullptr);
}

TEST(ExitCodeHelp, ShowsEveryRowInItsColumns) {
    const std::vector<std::string> lines = lines_of(zel::exit_code_help());
    ASSERT_GE(lines.size(), 3u);
    // The heading names the columns at the offsets the rows use.
    const std::string& heading = lines[2];
    const std::size_t status_at = heading.find("zel-status");
    const std::size_t action_at = heading.find("the other tools");
    ASSERT_NE(status_at, std::string::npos);
    ASSERT_NE(action_at, std::string::npos);
    EXPECT_EQ(heading.substr(0, status_at), "  code  ");

    std::size_t at = 3;
    for (const auto& row : zel::exit_code_table) {
        ASSERT_LT(at, lines.size()) << "no line for code " << row.code;
        const std::string& line = lines[at++];
        EXPECT_EQ(line.substr(0, status_at), "  " + std::to_string(row.code) +
                                                   std::string(status_at - 2 - std::to_string(row.code).size(), ' '));
        const std::string status_cell = row.status.help ? row.status.help : "-";
        EXPECT_EQ(line.substr(status_at, action_at - status_at),
                  status_cell + std::string(action_at - status_at - status_cell.size(), ' '))
            << "code " << row.code;
        const std::vector<std::string> action = cell_lines(row.action.help);
        EXPECT_EQ(line.substr(action_at), action.front()) << "code " << row.code;
        for (std::size_t k = 1; k < action.size(); ++k) {
            ASSERT_LT(at, lines.size());
            EXPECT_EQ(lines[at++], std::string(action_at, ' ') + action[k]) << "code " << row.code;
        }
    }
    EXPECT_EQ(at, lines.size()) << "lines after the last row";
    EXPECT_EQ(zel::exit_code_help().back(), '\n');
}

}  // namespace
