// Included ahead of every source file of the library (by the build), before
// any asio header: gives asio's error category functions default visibility,
// so that the category object each one holds in a function-local static is
// one object per process, shared with the program that loads the library.
//
// asio compares categories by the object's address. A library built with
// hidden visibility would otherwise keep its own copy of each object, and a
// code it reports (end of file, host not found) would never compare equal to
// the caller's boost::asio::error constants. Only the objects themselves are
// exported (src/exports.map); the functions stay local to the library.
//
// Thread rules: declarations only.
#ifndef TAV_INSTANCE_SRC_SHARED_CATEGORIES_HPP
#define TAV_INSTANCE_SRC_SHARED_CATEGORIES_HPP

#include <boost/system/error_code.hpp>

namespace boost {
namespace asio {
namespace error {

// The first declarations, so that asio's own (which carry no visibility)
// take this one.
__attribute__((visibility("default"))) inline const boost::system::error_category& get_netdb_category();
__attribute__((visibility("default"))) inline const boost::system::error_category& get_addrinfo_category();
__attribute__((visibility("default"))) inline const boost::system::error_category& get_misc_category();

}  // namespace error
}  // namespace asio
}  // namespace boost

#endif
