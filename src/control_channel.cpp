// The control channel: the Controller's line-oriented TCP connection to the
// running server's control socket.
#include <tav/instance/Controller.hpp>

#include <memory>
#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/util/uostream.hpp>

#include "throw.hpp"

namespace tav {
namespace instance {

namespace {

// "MESSAGE (VALUE)" of an error code, for progress lines.
std::u16string describe(const boost::system::error_code& ec) {
    return i18n::utf8_to_ustring(ec.message()) + u" (" + util::to_ustring(static_cast<long long>(ec.value())) +
           u")";
}

// Marks the completions of one timed wait as current while the wait runs.
// A completion that stays queued after its wait has ended (the timer of a
// wait left by an exception, cancelled on destruction or already expired)
// runs inside a later wait on the same I/O service, or never; once the flag
// is cleared, such a completion does nothing, so it can neither end a later
// wait nor reach a Controller that is gone.
class wait_scope {
public:
    wait_scope() : current_(std::make_shared<bool>(true)) {}
    ~wait_scope() { *current_ = false; }
    wait_scope(const wait_scope&) = delete;
    wait_scope& operator=(const wait_scope&) = delete;

    const std::shared_ptr<bool>& flag() const { return current_; }

private:
    std::shared_ptr<bool> current_;
};

}  // namespace

bool Controller::is_connected() const { return socket_.is_open(); }

void Controller::connect(boost::system::error_code& ec) {
    util::write_line(progress_, u"Connecting to server's control socket...");
    if (!control_endpoint) {
        // Nothing recorded where the server listens: never connect to a
        // default-made endpoint.
        ec = boost::asio::error::not_connected;
    } else {
        ec = boost::system::error_code();
        // A socket left open by a failed attempt is reused, not reopened.
        if (!socket_.is_open()) socket_.open(control_endpoint->protocol(), ec);
        if (!ec) socket_.connect(*control_endpoint, ec);
        // Bytes left in the reply buffer came over an earlier connection: a
        // partial line from a server that hung up or timed out, or a flood
        // that filled the buffer. None of it belongs to a reply on the new
        // connection, and read ahead of that reply it would be taken for
        // part of it (a stale "ack 12" would make the next ping report
        // process 12); a full buffer would fail every later read.
        if (!ec) reply_buffer_.consume(reply_buffer_.size());
    }
    util::write_line(progress_, u"done: " + describe(ec));
}

void Controller::connect() {
    boost::system::error_code ec;
    connect(ec);
    if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
}

void Controller::disconnect() {
    boost::system::error_code ec;
    send_command(close_command_, ec);
    if (ec) util::write_line(progress_, u"Error: " + describe(ec));
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void Controller::send_command(const std::string& line) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(line), ec);
    if (ec) throw boost::system::system_error(ec, "write");
}

void Controller::send_command(const std::string& line, boost::system::error_code& ec) {
    try {
        boost::asio::write(socket_, boost::asio::buffer(line), ec);
    } catch (const std::exception& e) {
        util::write_line(progress_, u"Error: " + i18n::utf8_to_ustring(e.what()));
    } catch (...) {
        util::write_line(progress_, u"Error: Unknown error while sending " + i18n::utf8_to_ustring(line) +
                                        u" - " +
                                        i18n::utf8_to_ustring(boost::current_exception_diagnostic_information()));
    }
}

void Controller::wait_for_reply() {
    boost::system::error_code ec;
    boost::asio::read_until(socket_, reply_buffer_, '\n', ec);
    if (ec) throw boost::system::system_error(ec, "read_until");
}

void Controller::timed_wait_for_reply(const boost::posix_time::time_duration& timeout) {
    // The read and the timer race on the caller's I/O service, driven from
    // this thread one handler at a time, so whichever completes first
    // decides the outcome and the other is then cancelled and drained.
    const wait_scope scope;
    const std::shared_ptr<bool> current = scope.flag();

    boost::asio::deadline_timer timer(io_);
    timer.expires_at(boost::posix_time::microsec_clock::universal_time() + timeout);
    reply_state_ = 0;

    // The handlers bind only this Controller and the wait's flag, never the
    // timer: a completion that outlives this call must not touch it.
    timer.async_wait([this, current](const boost::system::error_code& ec) {
        if (*current) handle_reply_timeout(ec);
    });
    boost::asio::async_read_until(socket_, reply_buffer_, '\n',
                                  [this, current](const boost::system::error_code& ec, std::size_t bytes) {
                                      if (*current) handle_reply_read(ec, bytes);
                                  });

    while (reply_state_ == 0) {
        // Run exactly one completion, so that the state is looked at after
        // each one and the loop stops as soon as one of the two has decided.
        // A handler's exception (reply_read_error) leaves the wait from
        // here; the timer's destructor then cancels its wait.
        boost::system::error_code ec;
        io_.run_one(ec);
        if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
        // run_one stops the I/O service when it runs out of work; reset it
        // so that the next run_one (or the caller's next run) is not a no-op.
        io_.reset();
    }

    if (reply_state_ == 1) {
        // The reply line is in the buffer. Cancel the timer and run its
        // cancelled completion now, so that no handler of this wait is left
        // queued when the call returns.
        boost::system::error_code ignored;
        timer.cancel(ignored);
        boost::system::error_code ec;
        io_.run(ec);
        if (ec) BOOST_THROW_EXCEPTION(boost::system::system_error(ec));
        // run() returned because the work ran out, which stops the service.
        io_.reset();
        return;
    }

    if (reply_state_ == 2) {
        util::write_line(progress_, u"timed out while reading reply");
        // Closing the socket aborts the pending read; its completion is
        // then queued with operation_aborted.
        disconnect();
        // Drain that completion. The read handler reports the aborted read
        // by throwing reply_read_error, which means nothing here: drop it
        // and run again until a run finishes without an exception.
        for (;;) {
            try {
                boost::system::error_code ignored;
                io_.run(ignored);
                break;
            } catch (...) {
            }
        }
        io_.reset();
        BOOST_THROW_EXCEPTION(reply_timeout_error(
            "timeout while waiting for reply from server.\nRun \"zel-stop --kill\" to forcibly terminate the server."));
    }

    BOOST_THROW_EXCEPTION(reply_state_error("illegal state while reading reply"));
}

void Controller::handle_reply_read(const boost::system::error_code& ec, std::size_t /*bytes*/) {
    if (!ec) {
        reply_state_ = 1;
        return;
    }
    if (socket_.is_open()) disconnect();
    TAV_THROW_WITH_CODE(reply_read_error("error while reading reply"), ec);
}

void Controller::handle_reply_timeout(const boost::system::error_code& ec) {
    // A cancelled wait (the reply came first) leaves the state alone.
    if (!ec) reply_state_ = 2;
}

}  // namespace instance
}  // namespace tav
