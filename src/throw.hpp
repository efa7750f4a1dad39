// Throwing the library's exceptions with their throw location and, where a
// class carries one, the error code behind the failure.
#ifndef TAV_INSTANCE_SRC_THROW_HPP
#define TAV_INSTANCE_SRC_THROW_HPP

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <tav/instance/exceptions.hpp>

// Throws `exc` through BOOST_THROW_EXCEPTION (which records the throwing
// function, file and line) after attaching root_error_code with `ec` and
// then root_error_message with its message. A macro, so that the recorded
// function is the caller's.
#define TAV_THROW_WITH_CODE(exc, ec)                                              \
    do {                                                                          \
        const ::boost::system::error_code tav_ec_ = (ec);                         \
        BOOST_THROW_EXCEPTION((exc) << ::tav::instance::root_error_code(tav_ec_)  \
                                    << ::tav::instance::root_error_message(tav_ec_.message())); \
    } while (0)

#endif
