// The check of an XML main configuration for the elements and attributes
// that its reader passes over. The walk follows collect_arguments: the same
// groups, the same "first one counts" rule, the same children read.
#include <tav/instance/config_check.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/dom/DOMAttr.hpp>
#include <xercesc/dom/DOMNamedNodeMap.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/util/unique_fd.hpp>

#include "xml_config_parser.hpp"

namespace tav {
namespace instance {

namespace {

using xercesc::DOMNode;

std::string utf8_name(const DOMNode* node) {
    const XMLCh* name = node->getNodeName();
    return name == nullptr ? std::string() : i18n::ustring_to_utf8(std::u16string(name));
}

std::string tag(const std::string& name) { return "<" + name + ">"; }

// "<a>, <b> and <c>" or "a, b and c".
std::string name_list(const std::vector<std::string>& names, bool tags) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) text += i + 1 == names.size() ? " and " : ", ";
        text += tags ? tag(names[i]) : names[i];
    }
    return text;
}

// The configuration file's text, to turn the parser's places (the end of a
// start tag) into the place where the tag begins and where an attribute is.
// Lines end at a line feed, a carriage return or both, as the parser counts
// them; columns count characters, not the bytes of their UTF-8 form.
class source_text {
public:
    explicit source_text(const upath& file) {
        read_regular_file(file);
        // A byte order mark comes before the first line's first column.
        const bool marked = text_.compare(0, 3, "\xEF\xBB\xBF") == 0;
        line_starts_.push_back(marked ? 3 : 0);
        for (std::size_t i = line_starts_[0]; i < text_.size(); ++i) {
            if (text_[i] == '\n' || (text_[i] == '\r' && (i + 1 == text_.size() || text_[i + 1] != '\n'))) {
                line_starts_.push_back(i + 1);
            }
        }
    }

    // The offset of a line and column, or npos when the text has no such
    // place. The places come mostly in document order, so a walk along one
    // line goes on from the place asked for before.
    std::size_t offset(unsigned long line, unsigned long column) const {
        if (line == 0 || column == 0 || line > line_starts_.size()) return std::string::npos;
        std::size_t at = line_starts_[line - 1];
        unsigned long c = 1;
        if (to_offset_.line == line && to_offset_.column <= column) {
            at = to_offset_.offset;
            c = to_offset_.column;
        }
        for (; c < column; ++c) {
            if (at >= text_.size()) return std::string::npos;
            ++at;
            while (at < text_.size() && is_continuation(text_[at])) ++at;
        }
        to_offset_ = {line, column, at};
        return at;
    }

    // The line and column of an offset.
    std::pair<unsigned long, unsigned long> place(std::size_t offset) const {
        const std::size_t line =
            static_cast<std::size_t>(std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) -
                                     line_starts_.begin()) - 1;
        std::size_t i = line_starts_[line];
        unsigned long column = 1;
        if (to_place_.line == line + 1 && to_place_.offset <= offset) {
            i = to_place_.offset;
            column = to_place_.column;
        }
        for (; i < offset; ++i) {
            if (!is_continuation(text_[i])) ++column;
        }
        to_place_ = {line + 1, column, offset};
        return {static_cast<unsigned long>(line + 1), column};
    }

    // The offset of the '<' that begins the start tag ending at `end`:
    // attribute values hold no '<', so it is the last one before. npos
    // when the text does not fit (an element from an entity's text).
    std::size_t tag_begin(std::size_t end) const {
        if (end == std::string::npos || end > text_.size() || end == 0) return std::string::npos;
        const std::size_t open = text_.rfind('<', end - 1);
        if (open == std::string::npos || text_[end - 1] != '>') return std::string::npos;
        return open;
    }

    // The offset of attribute `name` in the tag from `begin` to `end`: the
    // name after white space and before white space or '='.
    std::size_t attribute_in(std::size_t begin, std::size_t end, const std::string& name) const {
        if (begin == std::string::npos || name.empty()) return std::string::npos;
        for (std::size_t at = text_.find(name, begin); at != std::string::npos && at + name.size() < end;
             at = text_.find(name, at + 1)) {
            const char before = text_[at - 1];
            std::size_t after = at + name.size();
            while (after < end && is_space(text_[after])) ++after;
            if (is_space(before) && after < end && text_[after] == '=') return at;
        }
        return std::string::npos;
    }

private:
    // The whole file, read as the reader reads it: only a regular file, and
    // never waiting on one that is not. Nothing when it cannot be read, and
    // the parser's own places are used then.
    void read_regular_file(const upath& file) {
        const util::unique_fd fd(::open(file.native().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            char buffer[64 * 1024];
            for (;;) {
                const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) text_.clear();
                if (n <= 0) break;
                text_.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    static bool is_continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }
    static bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

    // A line, a column on it and the offset of that place.
    struct known_place {
        unsigned long line = 0;
        unsigned long column = 0;
        std::size_t offset = 0;
    };

    std::string text_;
    std::vector<std::size_t> line_starts_;
    mutable known_place to_offset_;
    mutable known_place to_place_;
};

// Reasons, as clauses after "is ignored: ".
const char* const no_attributes = "this element takes no attributes";

class checker {
public:
    checker(const XmlConfigParser& parser, std::vector<ignored_setting>& found)
        : parser_(parser), text_(parser.path()), found_(found) {}

    void document(const DOMNode* top) {
        const std::string here = tag(utf8_name(top));
        attributes(top, here, {}, "the document element's attributes give no setting");
        static const std::vector<std::string> groups = {"http", "auto-deploy", "control", "vak", "restart-worker", "log"};
        std::set<std::string> seen;
        for (const DOMNode* child = top->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
            const std::string name = utf8_name(child);
            if (!known(groups, name)) {
                element(child, here, "no setting has this name (known here: " + name_list(groups, true) + ")");
            } else if (!seen.insert(name).second) {
                element(child, here, "only the first " + tag(name) + " is read");
            } else {
                group(child, name, here + tag(name));
            }
        }
    }

private:
    static bool known(const std::vector<std::string>& names, const std::string& name) {
        for (const auto& n : names) {
            if (n == name) return true;
        }
        return false;
    }

    void group(const DOMNode* node, const std::string& name, const std::string& here) {
        if (name == "http") {
            const DOMNode* instance = find_child_element(node, i18n::ascii_to_ustring("instance"));
            if (instance == nullptr) {
                const std::string parent = here.substr(0, here.size() - tag(name).size());
                element(node, parent, "it has no <instance>, which holds the HTTP address, so nothing in it is read");
                return;
            }
            attributes(node, here, {}, no_attributes);
            for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
                if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
                const std::string child_name = utf8_name(child);
                if (child == instance) {
                    named_children(child, here + "<instance>", {"request-size-limit", "enable-pipelinging"},
                                   {"host", "port"});
                } else if (child_name == "instance") {
                    element(child, here, "only the first <instance> is read");
                } else if (child_name == "request-size-limit" || child_name == "enable-pipelinging") {
                    element(child, here, "it is read only inside <instance>");
                } else {
                    element(child, here, "no setting has this name (known here: <instance>)");
                }
            }
        } else if (name == "auto-deploy" || name == "control") {
            attributes(node, here, {}, no_attributes);
            for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
                if (child->getNodeType() == DOMNode::ELEMENT_NODE) leaf(child, here + tag(utf8_name(child)));
            }
        } else if (name == "vak") {
            attributes(node, here, {}, no_attributes);
            for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
                if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
                const std::string child_here = here + tag(utf8_name(child));
                attributes(child, child_here, {"folder"}, "no setting has this name (known here: folder)");
                inner_elements(child, child_here, "only its folder attribute is read");
            }
        } else if (name == "restart-worker") {
            named_children(node, here,
                           {"restart-interval", "memory-trigger", "memory-target", "queue-time-trigger",
                            "queue-time-target"},
                           {});
        } else if (name == "log") {
            named_children(node, here,
                           {"severity", "rotation-size", "archive-root", "archive-max-size", "root",
                            "merge-worker-streams"},
                           {});
        }
    }

    // An element whose children of the given names are read, the first of
    // each name, and whose given attributes are read.
    void named_children(const DOMNode* node, const std::string& here, const std::vector<std::string>& children,
                        const std::vector<std::string>& attribute_names) {
        attributes(node, here, attribute_names,
                   attribute_names.empty() ? no_attributes
                                           : "no setting has this name (known here: " +
                                                 name_list(attribute_names, false) + ")");
        std::set<std::string> seen;
        for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            if (child->getNodeType() != DOMNode::ELEMENT_NODE) continue;
            const std::string name = utf8_name(child);
            if (!known(children, name)) {
                element(child, here, "no setting has this name (known here: " + name_list(children, true) + ")");
            } else if (!seen.insert(name).second) {
                element(child, here, "only the first " + tag(name) + " is read");
            } else {
                leaf(child, here + tag(name));
            }
        }
    }

    // An element that gives its text (or only its presence): attributes
    // and elements inside it are passed over.
    void leaf(const DOMNode* node, const std::string& here) {
        attributes(node, here, {}, no_attributes);
        inner_elements(node, here, "the element around it gives only its own text");
    }

    void inner_elements(const DOMNode* node, const std::string& here, const std::string& reason) {
        for (const DOMNode* child = node->getFirstChild(); child != nullptr; child = child->getNextSibling()) {
            if (child->getNodeType() == DOMNode::ELEMENT_NODE) element(child, here, reason);
        }
    }

    // Reports every attribute of `node` but the `read` ones, namespace
    // declarations and XML Schema instance attributes.
    void attributes(const DOMNode* node, const std::string& here, const std::vector<std::string>& read,
                    const std::string& reason) {
        const xercesc::DOMNamedNodeMap* map = node->getAttributes();
        if (map == nullptr) return;
        for (XMLSize_t i = 0; i < map->getLength(); ++i) {
            const DOMNode* attribute = map->item(i);
            const std::string name = utf8_name(attribute);
            if (known(read, name) || name == "xmlns" || name.compare(0, 6, "xmlns:") == 0) continue;
            const XMLCh* ns = attribute->getNamespaceURI();
            if (ns != nullptr &&
                i18n::ustring_to_utf8(std::u16string(ns)) == "http://www.w3.org/2001/XMLSchema-instance") {
                continue;
            }
            ignored_setting item = base(ignored_kind::attribute, name, here, reason);
            const std::size_t end = tag_end(node);
            const std::size_t at = text_.attribute_in(text_.tag_begin(end), end, name);
            place(item, at != std::string::npos ? at : text_.tag_begin(end), node);
            found_.push_back(std::move(item));
        }
    }

    void element(const DOMNode* node, const std::string& parent, const std::string& reason) {
        ignored_setting item = base(ignored_kind::element, utf8_name(node), parent, reason);
        place(item, text_.tag_begin(tag_end(node)), node);
        found_.push_back(std::move(item));
        // What is inside an ignored element is ignored with it, and not
        // listed one by one.
    }

    ignored_setting base(ignored_kind kind, const std::string& name, const std::string& parent,
                         const std::string& reason) const {
        ignored_setting item;
        item.kind = kind;
        item.name = name;
        item.parent = parent;
        item.reason = reason;
        item.file = parser_.path();
        return item;
    }

    std::size_t tag_end(const DOMNode* node) const {
        const auto end = parser_.start_tag_end(node);
        return end ? text_.offset(end->first, end->second) : std::string::npos;
    }

    // The place at `offset` in the text; where the text does not tell, the
    // parser's own place (the end of the start tag).
    void place(ignored_setting& item, std::size_t offset, const DOMNode* node) const {
        if (offset != std::string::npos) {
            const auto at = text_.place(offset);
            item.line = at.first;
            item.column = at.second;
        } else if (const auto end = parser_.start_tag_end(node)) {
            item.line = end->first;
            item.column = end->second;
        }
    }

    const XmlConfigParser& parser_;
    const source_text text_;
    std::vector<ignored_setting>& found_;
};

}  // namespace

std::string ignored_setting_text(const ignored_setting& item) {
    std::ostringstream text;
    text << item.file.utf8();
    if (item.line != 0) {
        text << ":" << item.line;
        if (item.column != 0) text << ":" << item.column;
    }
    text << ": ";
    if (item.kind == ignored_kind::element) {
        text << "element <" << item.name << "> in " << item.parent;
    } else {
        // The parent's last element is the one that carries the attribute.
        const std::string::size_type last = item.parent.rfind('<');
        const std::string owner = last == std::string::npos ? item.parent : item.parent.substr(last);
        const std::string outer = last == std::string::npos ? std::string() : item.parent.substr(0, last);
        text << "attribute " << item.name << " of " << owner;
        if (!outer.empty()) text << " in " << outer;
    }
    text << " is ignored: " << item.reason;
    return text.str();
}

std::vector<ignored_setting> check_xml_main_config(const upath& root) {
    const XmlConfigParser parser(main_config_path(root), true);
    std::vector<ignored_setting> found;
    const xercesc::DOMDocument* document = parser.document();
    const xercesc::DOMElement* top = document == nullptr ? nullptr : document->getDocumentElement();
    if (top != nullptr) checker(parser, found).document(top);
    return found;
}

}  // namespace instance
}  // namespace tav
