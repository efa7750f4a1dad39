#include "json.hpp"

#include <cstdio>
#include <stdexcept>

#include <tav/i18n/convert.hpp>

namespace zel {
namespace json {

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_escape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

}  // namespace

std::string quote(const std::string& bytes) {
    // The text conversion library turns every byte outside a valid UTF-8
    // sequence into a lone surrogate U+DC80..U+DCFF; those are written as
    // escapes, everything else as UTF-8.
    const std::u16string text = tav::i18n::utf8_to_ustring(bytes);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        switch (unit) {
        case u'"': out += "\\\""; continue;
        case u'\\': out += "\\\\"; continue;
        case u'\b': out += "\\b"; continue;
        case u'\f': out += "\\f"; continue;
        case u'\n': out += "\\n"; continue;
        case u'\r': out += "\\r"; continue;
        case u'\t': out += "\\t"; continue;
        default: break;
        }
        if (unit < 0x20) {
            append_escape(out, unit);
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            const char32_t high = unit - 0xD800, low = text[i + 1] - 0xDC00;
            append_utf8(out, 0x10000 + (high << 10) + low);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_escape(out, unit);
        } else {
            append_utf8(out, unit);
        }
    }
    return out + "\"";
}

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
