// The exceptions that the Controller and the instance mutex throw. Each is a
// std::runtime_error whose what() is a sentence for a person at a terminal,
// often with a second line naming the command that resolves the state, and
// each virtually derives from boost::exception, which carries the throw
// location and, where noted, the error code that caused the failure.
//
// Catching ping_error catches the whole ping family; catching
// std::runtime_error or boost::exception catches every class here.
//
// Thread rules: exception objects are values; copies may be used anywhere.
#ifndef TAV_INSTANCE_EXCEPTIONS_HPP
#define TAV_INSTANCE_EXCEPTIONS_HPP

#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <tav/instance/export.hpp>

namespace tav {
namespace instance {

// Names the record of the system or library error code behind a failure.
struct root_error_code_tag;
// Names the record of that code's message text.
struct root_error_message_tag;

// The error code behind a failure, as attached to an exception.
typedef boost::error_info<root_error_code_tag, boost::system::error_code> root_error_code;
// The message of that code, as its category gives it.
typedef boost::error_info<root_error_message_tag, std::string> root_error_message;

// The settings of the instance failed validation.
class TAV_INSTANCE_API invalid_config : public virtual boost::exception, public std::runtime_error {
public:
    explicit invalid_config(const std::string& what) : std::runtime_error(what) {}
};

// A timed reply read failed; carries the read's error code.
class TAV_INSTANCE_API reply_read_error : public virtual boost::exception, public std::runtime_error {
public:
    explicit reply_read_error(const std::string& what) : std::runtime_error(what) {}
};

// No reply line arrived before the deadline.
class TAV_INSTANCE_API reply_timeout_error : public virtual boost::exception,
                                             public std::runtime_error {
public:
    explicit reply_timeout_error(const std::string& what) : std::runtime_error(what) {}
};

// A timed wait ended in a reply state that no handler produces.
class TAV_INSTANCE_API reply_state_error : public virtual boost::exception, public std::runtime_error {
public:
    explicit reply_state_error(const std::string& what) : std::runtime_error(what) {}
};

// The operation needs a running server and the instance has none.
class TAV_INSTANCE_API instance_is_stopped_error : public virtual boost::exception,
                                                   public std::runtime_error {
public:
    instance_is_stopped_error() : std::runtime_error("This instance is stopped.") {}
};

// The instance was last started on another machine.
class TAV_INSTANCE_API different_host_error : public virtual boost::exception,
                                              public std::runtime_error {
public:
    explicit different_host_error(const std::string& what) : std::runtime_error(what) {}
};

// The operation needs an HTTP address and none is configured.
class TAV_INSTANCE_API no_http_address_configured_error : public virtual boost::exception,
                                                          public std::runtime_error {
public:
    explicit no_http_address_configured_error(const std::string& what) : std::runtime_error(what) {}
};

// Connecting to the HTTP address failed other than by refusal; carries the
// connect error's code.
class TAV_INSTANCE_API which_connect_error : public virtual boost::exception,
                                             public std::runtime_error {
public:
    explicit which_connect_error(const std::string& what) : std::runtime_error(what) {}
};

// The HTTP response had no Content-Length header.
class TAV_INSTANCE_API which_content_length_header_missing_error : public virtual boost::exception,
                                                                   public std::runtime_error {
public:
    explicit which_content_length_header_missing_error(const std::string& what)
        : std::runtime_error(what) {}
};

// The base of the ping family; thrown as itself when the reply stream broke.
class TAV_INSTANCE_API ping_error : public virtual boost::exception, public std::runtime_error {
public:
    explicit ping_error(const std::string& what) : std::runtime_error(what) {}
};

// The control socket cannot be connected while the master process runs;
// carries the connect error's code.
class TAV_INSTANCE_API ping_connect_error : public virtual boost::exception, public ping_error {
public:
    explicit ping_connect_error(const std::string& what) : ping_error(what) {}
};

// The master process cannot be examined.
class TAV_INSTANCE_API pid_lookup_error : public virtual boost::exception, public ping_error {
public:
    explicit pid_lookup_error(const std::string& what) : ping_error(what) {}
};

// A master PID record exists without a control endpoint record.
class TAV_INSTANCE_API ping_pid_without_endpoint_error : public virtual boost::exception,
                                                         public ping_error {
public:
    explicit ping_pid_without_endpoint_error(const std::string& what) : ping_error(what) {}
};

// A control endpoint record exists without a master PID record.
class TAV_INSTANCE_API ping_endpoint_without_pid_error : public virtual boost::exception,
                                                         public ping_error {
public:
    explicit ping_endpoint_without_pid_error(const std::string& what) : ping_error(what) {}
};

// The server answered the ping with an unexpected word.
class TAV_INSTANCE_API ping_bad_response : public virtual boost::exception, public ping_error {
public:
    explicit ping_bad_response(const std::string& what) : ping_error(what) {}
};

// The server answered the ping with another process ID than the recorded one.
class TAV_INSTANCE_API ping_bad_pid : public virtual boost::exception, public ping_error {
public:
    // The text names the reported process ID and the commands to run.
    explicit ping_bad_pid(unsigned int pid);
};

// Another process holds the instance for an operation, reads it while a
// writer waits, or waits to write it.
class TAV_INSTANCE_API ping_pending_operation_error : public virtual boost::exception,
                                                      public ping_error {
public:
    // The text names the pending operation when it is known.
    explicit ping_pending_operation_error(const boost::optional<std::string>& pending);

    // The text is `what`, for a holder that is no pending operation (readers
    // in the way of a writer, a writer waiting for its turn).
    ping_pending_operation_error(const boost::optional<std::string>& pending, const std::string& what);

    // The pending operation ("START" or "STOP"), when known.
    boost::optional<std::string> pending_operation;
};

}  // namespace instance
}  // namespace tav

#endif
