#include "protocol.hpp"

#include <sstream>
#include <utility>

namespace standin {
namespace {

struct fault_name {
    const char* name;
    fault value;
};

const fault_name fault_table[] = {
    {"none", fault::none},         {"never-answer", fault::never_answer},
    {"wrong-pid", fault::wrong_pid}, {"bad-word", fault::bad_word},
    {"close", fault::close},       {"crash", fault::crash},
};

// Splits "word rest" at the first blank; the rest keeps its inner blanks
// (arguments are sent byte for byte, one blank before each).
void split_command(const std::string& line, std::string& word, std::string& rest, bool& has_rest) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) {
        word = line;
        rest.clear();
        has_rest = false;
    } else {
        word = line.substr(0, blank);
        rest = line.substr(blank + 1);
        has_rest = true;
    }
}

std::string join_pids(const std::vector<long>& pids) {
    std::ostringstream out;
    for (std::size_t i = 0; i < pids.size(); ++i) out << (i ? "," : "") << pids[i];
    return out.str();
}

}  // namespace

bool parse_fault(const std::string& name, fault& out) {
    for (const auto& entry : fault_table) {
        if (name == entry.name) {
            out = entry.value;
            return true;
        }
    }
    return false;
}

const char* fault_names() { return "none, never-answer, wrong-pid, bad-word, close, crash"; }

protocol::protocol(server_facts facts, fault f)
    : facts_(std::move(facts)), fault_(f), started_(std::chrono::steady_clock::now()) {}

std::string protocol::uptime_text() const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - started_)
                             .count();
    return std::to_string(seconds) + "s";
}

decision protocol::handle(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++commands_;

    std::string word, rest;
    bool has_rest = false;
    split_command(line, word, rest, has_rest);

    decision d;
    if (word == "close") {
        d.action = decision::close;
        return d;
    }
    if (fault_ == fault::never_answer) {
        d.action = decision::ignore;
        return d;
    }
    if (fault_ == fault::close) {
        d.action = decision::close;
        return d;
    }

    d.action = decision::reply;
    if (word == "ping" && !has_rest) {
        ++pings_;
        const std::string ack = fault_ == fault::bad_word ? "nak" : "ack";
        const unsigned int pid = fault_ == fault::wrong_pid ? facts_.pid + 1 : facts_.pid;
        d.bytes = ack + " " + std::to_string(pid) + " running, " +
                  std::to_string(facts_.workers.size()) + " workers, up " + uptime_text() + "\n";
        if (fault_ == fault::crash) d.action = decision::reply_then_crash;
    } else if (word == "stop" && !has_rest) {
        d.bytes = "0 stopping\n";
        d.action = decision::reply_then_stop;
    } else if (word == "statistics") {
        d.bytes = "0 statistics\nuptime=" + uptime_text() + " commands=" + std::to_string(commands_) +
                  " connections=" + std::to_string(connections_) +
                  " pings=" + std::to_string(pings_) +
                  " workers=" + std::to_string(facts_.workers.size()) + " args=\"" + rest + "\"\n";
    } else if (word == "profile") {
        if (has_rest) {
            d = profile_command(rest);
        } else {
            d.bytes = "0 profile\nprofiling " + std::string(profiling_ ? "on" : "off") +
                      "\nargs=\"" + profile_args_ + "\"\n";
        }
    } else if (word == "support_info" && !has_rest) {
        std::ostringstream out;
        out << "0 support_info\n"
            << "instance root: " << facts_.root << "\n"
            << "master pid: " << facts_.pid << "\n"
            << "worker pids: " << join_pids(facts_.workers) << "\n"
            << "logger pid: " << facts_.logger << "\n"
            << "control endpoint: " << facts_.control_endpoint << "\n"
            << "http address: " << (facts_.http_endpoint.empty() ? "none" : facts_.http_endpoint)
            << "\n"
            << "uptime: " << uptime_text() << "\n";
        d.bytes = out.str();
    } else {
        // Two lines, so that a reader that expects a text line gets one.
        d.bytes = "1 unknown command\nunknown command: " + line + "\n";
    }
    return d;
}

decision protocol::profile_command(const std::string& rest) {
    decision d;
    d.action = decision::reply;
    std::string word, args;
    bool has_args = false;
    split_command(rest, word, args, has_args);
    if (word == "on" || word == "off") {
        profiling_ = word == "on";
        profile_args_ = args;
        d.bytes = "0 profile\nprofiling " + word + "\nargs=\"" + args + "\"\n";
    } else {
        d.bytes = "1 profile\nexpected on or off, got \"" + word + "\"\n\n";
    }
    return d;
}

}  // namespace standin
