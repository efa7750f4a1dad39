// A small writer of JSON text for the tools' --json output.
//
// Text given to it is a byte string (instance roots and other paths are
// whatever bytes the file system holds). Valid UTF-8 is written as it is,
// with the characters JSON requires escaped; each byte that is not part of
// valid UTF-8 is written as the escape "\udcXX" of the lone surrogate
// U+DC00 + byte (U+DC80..U+DCFF). Readers that decode with that rule (Python:
// json.loads, then str.encode("utf-8", "surrogateescape")) get the same bytes
// back.
//
// Thread rules: a writer is used from one thread at a time.
#ifndef ZEL_TOOLS_JSON_HPP
#define ZEL_TOOLS_JSON_HPP

#include <string>
#include <vector>

namespace zel {
namespace json {

// `bytes` as a JSON string literal, quotes included, by the rule above.
std::string quote(const std::string& bytes);

// Builds one JSON value; members and elements are separated as they come.
class writer {
public:
    // Starts an object or an array, as a value or a member's value.
    writer& begin_object();
    writer& begin_array();

    // Ends the innermost object or array.
    writer& end_object();
    writer& end_array();

    // Names the next member of the current object.
    writer& key(const std::string& name);

    // Writes a value: a string, a number, a truth value, or null.
    writer& value(const std::string& text);
    writer& value(const char* text) { return value(std::string(text)); }
    writer& value(long long number);
    writer& value(bool truth);
    writer& null();

    // The text written so far.
    const std::string& str() const { return out_; }

private:
    void before_value();

    std::string out_;
    // Per open object or array: whether it holds an entry yet.
    std::vector<bool> has_entry_;
    bool after_key_ = false;
};

}  // namespace json
}  // namespace zel

#endif
