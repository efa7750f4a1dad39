#include "json.hpp"

#include <cstdio>

#include <tav/i18n/convert.hpp>

namespace zel {
namespace json {

namespace {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void append_escape(std::string& out, unsigned unit) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

}  // namespace

std::string quote(const std::string& bytes) {
    // The text library's decoding already maps each stray byte to its lone
    // surrogate, which is the escape written here.
    const std::u16string text = tav::i18n::utf8_to_ustring(bytes);
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_escape(out, u);
        } else if (u == '"') {
            out += "\\\"";
        } else if (u == '\\') {
            out += "\\\\";
        } else if (u == '\n') {
            out += "\\n";
        } else if (u == '\t') {
            out += "\\t";
        } else if (u == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7F) {
            append_escape(out, u);
        } else {
            append_utf8(out, u);
        }
    }
    return out + "\"";
}

void writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_entry_.empty()) {
        if (has_entry_.back()) out_ += ", ";
        has_entry_.back() = true;
    }
}

writer& writer::begin_object() {
    before_value();
    out_ += "{";
    has_entry_.push_back(false);
    return *this;
}

writer& writer::begin_array() {
    before_value();
    out_ += "[";
    has_entry_.push_back(false);
    return *this;
}

writer& writer::end_object() {
    has_entry_.pop_back();
    out_ += "}";
    return *this;
}

writer& writer::end_array() {
    has_entry_.pop_back();
    out_ += "]";
    return *this;
}

writer& writer::key(const std::string& name) {
    before_value();
    out_ += quote(name) + ": ";
    after_key_ = true;
    return *this;
}

writer& writer::value(const std::string& text) {
    before_value();
    out_ += quote(text);
    return *this;
}

writer& writer::value(long long number) {
    before_value();
    out_ += std::to_string(number);
    return *this;
}

writer& writer::value(bool truth) {
    before_value();
    out_ += truth ? "true" : "false";
    return *this;
}

writer& writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

}  // namespace json
}  // namespace zel
