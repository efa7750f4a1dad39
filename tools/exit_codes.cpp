// The exit-code table of --help, made from the rows of exit_codes.hpp.
#include "exit_codes.hpp"

namespace zel {

namespace {

// The width of the code column and of zel-status's column, the leading
// two spaces included in the first.
constexpr std::size_t code_column = 8;
constexpr std::size_t status_column = 31;

// `text` padded with spaces to `width` (text longer than it is kept whole).
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string exit_code_help() {
    std::string out =
        "Exit codes (one table for every zel- tool; zel-status uses the status codes\n"
        "of init scripts):\n";
    out += padded("  code", code_column) + padded("zel-status", status_column) + "the other tools\n";
    const std::string indent(code_column + status_column, ' ');
    for (const auto& row : exit_code_table) {
        out += padded("  " + std::to_string(row.code), code_column) +
               padded(row.status.help ? row.status.help : "-", status_column);
        // The other tools' cell, its continuation lines under its column.
        const std::string cell = row.action.help ? row.action.help : "-";
        for (std::size_t begin = 0;;) {
            const std::size_t end = cell.find('\n', begin);
            out += cell.substr(begin, end == std::string::npos ? std::string::npos : end - begin) + "\n";
            if (end == std::string::npos) break;
            out += indent;
            begin = end + 1;
        }
    }
    return out;
}

}  // namespace zel
