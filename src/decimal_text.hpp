// Reading the decimal number at the start of a short text as formatted
// stream extraction reads it, without building a stream for it.
//
// Thread rules: no state; reads the global locale at the call.
#ifndef TAV_INSTANCE_SRC_DECIMAL_TEXT_HPP
#define TAV_INSTANCE_SRC_DECIMAL_TEXT_HPP

#include <string>

namespace tav {
namespace instance {
namespace detail {

// What `std::istringstream(text) >> value` gives for a long: true with the
// number, or false (and `value` left alone) when no number begins the text
// after white space, or the number does not fit. Under the classic global
// locale the text is read directly (white space, an optional sign, decimal
// digits); under any other global locale, which may group digits or class
// other characters as blanks, through the stream extraction itself.
bool extract_long(const std::string& text, long& value);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
