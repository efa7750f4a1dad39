// Controller: the one object through which an administration tool acts on a
// server instance. It binds to an instance root, exposes the instance's
// identity and settings, hands out the instance locks, and talks to the
// running server over its control socket.
//
// Errors: the Controller throws. Binding throws for what keeps it from
// acting on the instance (boost::system::system_error, invalid_config, the
// XML reader's main_config_error, the mutex's interprocess_exception); the
// conversation with the server throws the exceptions of exceptions.hpp
// (ping_error and its family, reply_timeout_error, which_connect_error) or
// boost::system::system_error for a failure of the socket itself. The
// overloads that take a boost::system::error_code report there instead,
// and the destructor never throws.
//
// Thread rules: a Controller is used from one thread at a time. Its network
// waits run the caller's I/O service on the calling thread, so the caller
// must not run that I/O service on another thread meanwhile, and a timed
// wait expects the I/O service to hold no other work of the caller's.
#ifndef TAV_INSTANCE_CONTROLLER_HPP
#define TAV_INSTANCE_CONTROLLER_HPP

#include <cstddef>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <boost/tuple/tuple.hpp>
#include <boost/uuid/uuid.hpp>

#include <tav/instance/export.hpp>
#include <tav/instance/instance_mutex.hpp>
#include <tav/instance/types.hpp>
#include <tav/util/process.hpp>

namespace tav {
namespace instance {

class TAV_INSTANCE_API Controller {
public:
    // The largest reply the reply buffer holds; a reply without a line feed
    // that grows beyond it fails the read (asio's not_found error).
    static constexpr std::size_t max_reply_size = 64u * 1024u * 1024u;

    // The wait the library applies where its caller gives none: 5 seconds
    // for an exclusive lock request without a timeout, for the reply to a
    // ping, and for the replies to the statistics and profile commands.
    static constexpr boost::posix_time::time_duration default_timeout = boost::posix_time::time_duration(0, 0, 5);

    // Binds to the instance at `root`: creates its instance mutex, reads its
    // UUID (creating the UUID file when missing) and version, loads and
    // validates its settings. Throws boost::system::system_error for a
    // reader's failure, invalid_config for invalid settings, the XML
    // reader's std::runtime_error, and the mutex's interprocess_exception.
    // `io` and `progress` (null: no progress lines) must outlive the object.
    Controller(boost::asio::io_service& io, const upath& root, uostream* progress);

    // As above, with the instance mutex opened as `access` says. A tool that
    // only reads the instance passes lock_access::reading: it then works on
    // an instance its user may only read and on a read-only mount (the
    // shared lock request says on the progress stream when it had to make
    // do with less than a lock file open for writing).
    Controller(boost::asio::io_service& io, const upath& root, uostream* progress, lock_access access);

    // Sends the close command on an open connection, closes it and deletes
    // the instance mutex; never throws. Release lock handles first.
    ~Controller();

    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The instance's UUID as read at construction.
    boost::uuids::uuid instance_uuid() const;

    // The instance's format version as read at construction.
    VersionNumber instance_version() const;

    // The instance's settings as loaded at construction.
    const ServerSettings& settings() const;

    // The exclusive lock for `operation`, waited for at most `timeout`
    // (5 seconds when empty).
    std::shared_ptr<exclusive_lock> acquire_exclusive_scoped_lock(
        const std::string& operation,
        const boost::optional<boost::posix_time::time_duration>& timeout);

    // The shared lock (despite the name), taken without waiting. When the
    // instance has no lock file that can be opened or created (see
    // lock_file_state), the object returned owns no lock.
    std::shared_ptr<instance_mutex::shared_lock> acquire_exclusive_shared_lock();

    // How the instance's lock file is open.
    lock_file_state lock_state() const;

    // --- control channel ---

    // Whether the control socket is open (not whether it is connected).
    bool is_connected() const;

    // Connects to control_endpoint; throws boost::system::system_error on
    // failure.
    void connect();

    // Connects to control_endpoint; reports the outcome in `ec`. With no
    // endpoint held, fails with boost::asio::error::not_connected.
    void connect(boost::system::error_code& ec);

    // Sends the close command and closes the socket; never throws for a
    // network failure.
    void disconnect();

    // Writes every byte of `line`; throws boost::system::system_error
    // ("write") on failure.
    void send_command(const std::string& line);

    // Writes every byte of `line`; reports a failure in `ec`.
    void send_command(const std::string& line, boost::system::error_code& ec);

    // Blocks until the reply buffer holds a line feed; throws
    // boost::system::system_error ("read_until") on failure.
    void wait_for_reply();

    // Waits at most `timeout` for a line feed in the reply buffer, running
    // the I/O service one handler at a time. Throws reply_timeout_error,
    // reply_read_error, reply_state_error or boost::system::system_error.
    void timed_wait_for_reply(const boost::posix_time::time_duration& timeout);

    // Completion handler of the timed wait's read.
    void handle_reply_read(const boost::system::error_code& ec, std::size_t bytes);

    // Completion handler of the timed wait's timer.
    void handle_reply_timeout(const boost::system::error_code& ec);

    // The buffer in which the server's replies collect.
    boost::asio::streambuf& reply_buffer() { return reply_buffer_; }

    // --- instance operations ---

    // Loads control_endpoint and master_pid from the server's records;
    // keeps what it held when a record cannot be read. Never throws.
    void read_pid_endpoint_files();

    // Whether the instance was last started on this machine.
    bool host_check();

    // Stops the server and waits for its master process to exit.
    boost::tuple<int, std::string> stop(const boost::optional<boost::posix_time::time_duration>& timeout);

    // Asks the server for support information.
    boost::tuple<int, std::string> support_info(
        const boost::optional<boost::posix_time::time_duration>& timeout);

    // Asks the server for statistics. An argument that holds a line feed, a
    // carriage return or a NUL is refused with std::invalid_argument before
    // anything is sent (it would end the command line early).
    boost::tuple<int, std::string> statistics(const std::vector<std::string>& args);

    // Switches profiling on or off; the two texts receive the reply's second
    // and third lines. Arguments are refused as for statistics.
    int profile(bool on, const std::vector<std::string>& args, std::string& first,
                std::string& second);

    // Asks for the profiling state; the two texts as for profile.
    int profile_status(std::string& first, std::string& second);

    // Whether the server runs and answers, with the text it appended.
    boost::tuple<bool, boost::optional<std::string>> ping();

    // Does what ping() does, waiting at most `timeout` for the answer
    // instead of 5 seconds; it has a name of its own so that `&Controller::ping`
    // names exactly one function.
    boost::tuple<bool, boost::optional<std::string>> ping_within(const boost::posix_time::time_duration& timeout);

    // The instance root that the server on the HTTP address serves; empty
    // when none answers.
    boost::optional<upath> which();

    // As which(), with the connection and the whole response bounded by
    // `timeout`: a connection not made in time throws which_connect_error
    // with the "timed out" code, a response not complete in time the
    // system's "timed out" error as which() does after 10 seconds.
    boost::optional<upath> which(const boost::posix_time::time_duration& timeout);

    // The TCP endpoint which() connects to: the configured HTTP address
    // resolved as which() resolves it. Empty when no HTTP address or only
    // port 0 is configured. Throws boost::system::system_error ("resolve"),
    // std::runtime_error ("endpoint not found") or boost::bad_lexical_cast as
    // which() does for an address that does not resolve.
    boost::optional<boost::asio::ip::tcp::endpoint> http_address() const;

    // Forcibly terminates the instance's processes, waits for them to end
    // (at most default_timeout), then deletes the files of their run (the
    // socket files, the records and the start record). It plans and acts as
    // plan_recovery() and carry_out() of diagnosis.hpp do: each process,
    // from the records, the PID files (in the PID folder of the run's
    // layout, configured or not) or a scan of the process table for those
    // that name the root, is judged by the identity rule and signalled only
    // when it is the instance's; when one that is or may be the instance's
    // is left alive, the files are kept. Each signal and deletion is written
    // to the instance's audit record.
    void kill();

    // As kill() above, with the processes of an earlier scan_processes()
    // (diagnosis.hpp), so that one scan serves a diagnosis and the kill.
    void kill(const std::vector<util::process::facts>& scan);

    // Terminates the process named in `pid_file` if it runs as
    // `expected_name` and the identity rule finds it to be the instance's,
    // and waits for it to end (at most default_timeout).
    void kill_if(const std::u16string& pid_file, const std::u16string& expected_name) const;

    // Removes the socket files of the recorded master, the records and the
    // start record of a previous run, with purge_files() of diagnosis.hpp;
    // each deletion is written to the instance's audit record.
    void purge();

private:
    boost::uuids::uuid instance_uuid_;
    VersionNumber instance_version_;
    ServerSettings settings_;
    upath root_;

public:
    // The server's control endpoint and master PID, once read from its
    // records (read_pid_endpoint_files); never emptied again.
    boost::optional<boost::asio::ip::tcp::endpoint> control_endpoint;
    boost::optional<unsigned int> master_pid;

private:
    boost::asio::io_service& io_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::streambuf reply_buffer_;
    const std::string ping_command_;
    const std::string stop_command_;
    const std::string close_command_;
    const std::string support_info_command_;
    uostream* progress_;
    std::unique_ptr<instance_mutex> mutex_;
    int reply_state_;

    // which(), bounded by `deadline` when one is given.
    boost::optional<upath> which_until(const boost::optional<std::chrono::steady_clock::time_point>& deadline);
};

}  // namespace instance
}  // namespace tav

#endif
