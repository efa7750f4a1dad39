// The pieces of the XML main configuration reader: the parser object that
// owns one parsed document, the walk that turns it into an argument list and
// the DOM access functions the walk is made of.
//
// Thread rules: an XmlConfigParser belongs to one thread. Constructing and
// destroying one initialises and terminates the XML library, which are
// process-wide operations of that library.
#ifndef TAV_INSTANCE_SRC_XML_CONFIG_PARSER_HPP
#define TAV_INSTANCE_SRC_XML_CONFIG_PARSER_HPP

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/optional.hpp>
#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/util/XercesDefs.hpp>

#include <tav/instance/types.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class HandlerBase;
class SecurityManager;
class XercesDOMParser;
class XMLEntityResolver;
XERCES_CPP_NAMESPACE_END

namespace tav {
namespace instance {

class parse_memory;

// Appends one option to an argument list: "--" and the name, then the value
// when there is one and it is not empty.
class option_sink {
public:
    explicit option_sink(std::deque<std::u16string>& arguments) : arguments_(&arguments) {}

    void operator()(const std::u16string& name,
                    const boost::optional<std::u16string>& value) const;

private:
    std::deque<std::u16string>* arguments_;
};

// Keeps the XML library initialised for as long as it lives: an
// XMLPlatformUtils::Initialize on construction (an XMLException becomes a
// std::runtime_error "xerces-c initialization error: ..."), a Terminate on
// destruction (its exceptions discarded). The first one in a process also
// takes one initialisation that is held until the process ends, so that the
// later pairs only count up and down.
class xml_library_use {
public:
    xml_library_use();
    ~xml_library_use();
    xml_library_use(const xml_library_use&) = delete;
    xml_library_use& operator=(const xml_library_use&) = delete;
};

// One parsed main configuration file. Construction checks that something is
// at the path, initialises the XML library and parses the file; every
// failure is a std::runtime_error. Nothing outside the file is read: external
// entities and DTDs resolve to empty text, schema locations are not loaded,
// and entity expansion and the memory of the parse are limited.
class XmlConfigParser {
public:
    // With `note_places`, the parser also notes where each element's start
    // tag ends, for start_tag_end().
    explicit XmlConfigParser(const upath& file, bool note_places = false);
    ~XmlConfigParser();
    XmlConfigParser(const XmlConfigParser&) = delete;
    XmlConfigParser& operator=(const XmlConfigParser&) = delete;

    // The file that was parsed.
    const upath& path() const { return path_; }

    // The parsed document, owned by the parser.
    const xercesc::DOMDocument* document() const;

    // Where the start tag of `element` ends in the file: the line and the
    // column (from 1, in characters) just after its '>'. None when the
    // parser was made without noting places, or for a node it did not note.
    boost::optional<std::pair<unsigned long, unsigned long>> start_tag_end(const xercesc::DOMNode* element) const;

private:
    // Members are destroyed bottom-up: the DOM parser with its document,
    // the objects it used, the error handler, then the library's
    // termination, and the path last.
    upath path_;
    xml_library_use library_;
    std::shared_ptr<xercesc::HandlerBase> error_handler_;
    std::shared_ptr<xercesc::XMLEntityResolver> entity_resolver_;
    std::shared_ptr<xercesc::SecurityManager> security_manager_;
    std::shared_ptr<parse_memory> memory_;
    std::shared_ptr<xercesc::XercesDOMParser> parser_;
};

// The argument list of the parsed document.
std::deque<std::u16string> collect_arguments(const XmlConfigParser& parser);

// The first child element of `parent` named `name`, or null.
const xercesc::DOMElement* find_child_element(const xercesc::DOMNode* parent,
                                              const std::u16string& name);

// The value of the first text child of `element` (not trimmed, not joined
// with later text); none when it has no text child.
boost::optional<std::u16string> text_value(const xercesc::DOMNode* element);

// The attribute `name` of `element`; empty when it has none.
std::u16string attribute_value(const xercesc::DOMElement* element, const std::u16string& name);

// Passes option `option_name` with the text of child `child_name` of
// `parent` to the sink, when that child exists.
void emit_child_option(const xercesc::DOMNode* parent, const std::u16string& child_name,
                       const std::u16string& option_name, const option_sink& sink);

// Passes every element child of the group `group_name` under `root` to the
// sink as an option named like the child (with `prefixed`: the group name,
// "-" and the child's name, unless the child is named like the group) with
// the child's text.
void emit_option_group(const xercesc::DOMNode* root, const std::u16string& group_name,
                       bool prefixed, const option_sink& sink);

// The distinct "folder" attributes of the element children of "vak" under
// `root`, in ascending order.
std::set<std::u16string> collect_vak_folders(const xercesc::DOMNode* root);

}  // namespace instance
}  // namespace tav

#endif
