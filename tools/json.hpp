// A small JSON writer for the tools' --json output: values are built as a
// tree (null, booleans, numbers, strings, arrays and objects whose members
// keep the order they were set in) and written as one line of text.
//
// Strings are byte strings, normally UTF-8. Any text can be written, paths
// that are not valid UTF-8 included, by the mapping the audit record uses
// too (tav/i18n/json_string.hpp): controls and DEL escaped, each byte that
// is not part of a valid UTF-8 sequence as the escape of the lone
// surrogate U+DC00 + byte ("\udcff" for the byte 0xFF).
//
// Thread rules: a value is a plain value; distinct values may be used from
// any threads.
#ifndef ZEL_TOOLS_JSON_HPP
#define ZEL_TOOLS_JSON_HPP

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

namespace zel {
namespace json {

class value {
public:
    // A null value.
    value() = default;
    value(std::nullptr_t) {}
    // A boolean.
    value(bool b) : kind_(kind::boolean), text_(b ? "true" : "false") {}
    // An integer number.
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value &&
                                                      !std::is_same<T, bool>::value>>
    value(T n) : kind_(kind::number), text_(std::to_string(n)) {}
    // A string made of the given bytes.
    value(std::string text) : kind_(kind::string), text_(std::move(text)) {}
    value(const char* text) : value(std::string(text)) {}

    // An empty object, or an empty array.
    static value object();
    static value array();

    // Sets the member `key` of an object (replacing a member of that name,
    // else appending it); returns the object.
    value& set(const std::string& key, value v);
    // Appends an element to an array; returns the array.
    value& push(value v);

    // Whether this is null.
    bool is_null() const { return kind_ == kind::null; }

    // The JSON text of the value, on one line.
    std::string dump() const;

private:
    enum class kind { null, boolean, number, string, array, object };
    void write(std::string& out) const;

    kind kind_ = kind::null;
    std::string text_;             // boolean and number text, or string bytes
    std::vector<std::string> keys_;  // object member names
    std::vector<value> items_;     // array elements, or object member values
};

// The JSON string literal (quotes included) of the given bytes, escaped as
// described above (tav::i18n::json_string).
std::string quote(const std::string& bytes);

}  // namespace json
}  // namespace zel

#endif
