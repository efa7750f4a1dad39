// The control protocol of the stand-in server, apart from any I/O: one
// command line in, one decision out (the bytes to send and what to do after
// sending them). The network side (server.cpp) only carries the bytes.
//
// Replies are shaped the way the client library reads them:
//   ping          -> "ack PID TEXT\n"
//   stop          -> "0 stopping\n", then the server stops
//   statistics    -> "0 statistics\n" and one text line
//   profile ...   -> a status line and two text lines
//   support_info  -> "0 support_info\n" and several lines, all sent at once
//   close         -> the connection is closed, nothing is sent
// Each reply is sent with one write, so that the lines that belong to it
// reach the client together with its first line.
//
// Thread rules: one protocol object is used from one thread.
#ifndef ZEL_STANDIN_PROTOCOL_HPP
#define ZEL_STANDIN_PROTOCOL_HPP

#include <chrono>
#include <string>
#include <vector>

namespace standin {

// The misbehaviours that the server can be told to show, for tests and
// demonstrations of the tools' recovery paths.
enum class fault {
    none,
    never_answer,  // reads commands and never replies
    wrong_pid,     // answers ping with another process ID than its own
    bad_word,      // answers ping with a word other than "ack"
    close,         // closes the connection instead of replying
    crash,         // answers the first ping, then exits at once, cleaning nothing
};

// Parses a fault name ("none", "never-answer", "wrong-pid", "bad-word",
// "close", "crash"); returns false for any other text.
bool parse_fault(const std::string& name, fault& out);

// The fault names, for usage texts.
const char* fault_names();

// What the connection does with a command line.
struct decision {
    enum action_type {
        reply,             // send `bytes`, then read the next command
        reply_then_stop,   // send `bytes`, then stop the server cleanly
        reply_then_crash,  // send `bytes`, then exit at once as a crash would
        close,             // close the connection without sending anything
        ignore,            // send nothing, read the next command
    };
    action_type action = ignore;
    std::string bytes;
};

// Facts about the running server that replies report.
struct server_facts {
    unsigned int pid = 0;
    std::string root;
    std::vector<long> workers;
    long logger = 0;
    std::string control_endpoint;
    std::string http_endpoint;  // empty when no HTTP address is served
};

class protocol {
public:
    protocol(server_facts facts, fault f);

    // Decides what to do with one command line (without its line feed; a
    // trailing carriage return is ignored).
    decision handle(std::string line);

    // Called for each new control connection (counted in statistics).
    void connection_opened() { ++connections_; }

    const server_facts& facts() const { return facts_; }
    server_facts& facts() { return facts_; }

private:
    std::string uptime_text() const;
    decision profile_command(const std::string& rest);

    server_facts facts_;
    fault fault_;
    std::chrono::steady_clock::time_point started_;
    unsigned long commands_ = 0;
    unsigned long connections_ = 0;
    unsigned long pings_ = 0;
    bool profiling_ = false;
    std::string profile_args_;
};

}  // namespace standin

#endif
