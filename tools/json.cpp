#include "json.hpp"

#include <stdexcept>

#include <tav/i18n/json_string.hpp>

namespace zel {
namespace json {

std::string quote(const std::string& bytes) { return tav::i18n::json_string(bytes); }

value value::object() {
    value v;
    v.kind_ = kind::object;
    return v;
}

value value::array() {
    value v;
    v.kind_ = kind::array;
    return v;
}

value& value::set(const std::string& key, value v) {
    if (kind_ != kind::object) throw std::logic_error("json: set on a value that is not an object");
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) {
            items_[i] = std::move(v);
            return *this;
        }
    }
    keys_.push_back(key);
    items_.push_back(std::move(v));
    return *this;
}

value& value::push(value v) {
    if (kind_ != kind::array) throw std::logic_error("json: push on a value that is not an array");
    items_.push_back(std::move(v));
    return *this;
}

std::string value::dump() const {
    std::string out;
    write(out);
    return out;
}

void value::write(std::string& out) const {
    switch (kind_) {
    case kind::null: out += "null"; break;
    case kind::boolean:
    case kind::number: out += text_; break;
    case kind::string: out += quote(text_); break;
    case kind::array:
        out += '[';
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i) out += ", ";
            items_[i].write(out);
        }
        out += ']';
        break;
    case kind::object:
        out += '{';
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i) out += ", ";
            out += quote(keys_[i]);
            out += ": ";
            items_[i].write(out);
        }
        out += '}';
        break;
    }
}

}  // namespace json
}  // namespace zel
