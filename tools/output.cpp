// The tools' output: lines on standard output and standard error as -q and
// --json want them, the check that standard output took every write, text
// made safe for a terminal, the message for a failure, and the one JSON
// object of --json.
#include "output.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <boost/exception/errinfo_file_name.hpp>
#include <boost/exception/get_error_info.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/main_config.hpp>

#include "audit_session.hpp"
#include "files.hpp"
#include "tool.hpp"

namespace zel {

namespace {

// Where out_line and err_line write; set once the options are parsed.
struct output_state {
    bool quiet = false;
    bool json = false;
    std::string message;  // the standard error lines, for the JSON object
};

output_state& output() {
    static output_state state;
    return state;
}

// The first error of a write to standard output, 0 while there is none.
int& standard_output_error() {
    static int error = 0;
    return error;
}

// Notes the error of the write just made to standard output, if it failed.
// Each write that may fail is made with errno cleared first; -1 stands for
// a failure whose reason is not known.
void note_standard_output() {
    if (!std::cout && standard_output_error() == 0) standard_output_error() = errno != 0 ? errno : -1;
}

}  // namespace

int checked_standard_output(const std::string& tool_name, int code, int failure) {
    if (std::cout) {
        errno = 0;
        std::cout.flush();
    }
    note_standard_output();
    const int err = standard_output_error();
    if (err == 0) return code;
    err_line(tool_name + ": cannot write to standard output" +
             (err > 0 ? std::string(": ") + std::strerror(err) : std::string()));
    return failure;
}

std::string terminal_text(const std::string& untrusted) { return tav::i18n::utf8_for_terminal(untrusted); }

std::string terminal_lines(const std::string& text) {
    std::string out;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find('\n', begin);
        out += terminal_text(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return out;
        out += '\n';
        begin = end + 1;
    }
}

void out_line(const std::string& text) {
    audit_note_line(text);
    if (output().quiet || output().json) return;
    errno = 0;
    std::cout << text << std::endl;
    note_standard_output();
}

void err_line(const std::string& text) {
    audit_note_line(text);
    if (output().quiet) return;
    if (output().json) output().message += text + "\n";
    std::cerr << text << std::endl;
}

std::string failure_text(const std::exception& e) {
    if (const auto* config = dynamic_cast<const tav::instance::main_config_error*>(&e)) {
        // The file as an absolute path, as zel-status and zel-stop name it.
        const tav::instance::main_config_error shown(config->what(),
                                                     tav::util::upath(absolute_path(config->file().native())),
                                                     config->reason(), config->line(), config->column());
        return shown.located();
    }
    if (const std::string* file = boost::get_error_info<boost::errinfo_file_name>(e)) {
        return *file + ": " + e.what();
    }
    return e.what();
}

void tool::write_json(int code) { write_envelope(root_, code, values_); }

void tool::write_envelope(const std::string& root_text, int code, const json::value& values) {
    const exit_code_side* side = exit_side(code);
    const char* outcome = side ? side->outcome : nullptr;
    const char* meaning = side ? side->meaning : nullptr;
    std::string message = output().message;
    output().message.clear();
    envelope_written_ = true;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    json::value object = json::value::object();
    object.set("tool", name_)
        .set("root", root_text.empty() ? json::value() : json::value(resolved_root(root_text)))
        .set("outcome", outcome ? json::value(outcome) : json::value())
        .set("exit_code", code)
        .set("exit_meaning", meaning ? json::value(meaning) : json::value())
        .set("message", message.empty() ? json::value() : json::value(message))
        .set("values", values);
    if (output().quiet) return;
    errno = 0;
    std::cout << object.dump() << std::endl;
    note_standard_output();
}

void set_output_quiet(bool quiet) { output().quiet = quiet; }

void set_output_json(bool json) { output().json = json; }

}  // namespace zel
