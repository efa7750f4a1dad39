// A check of an instance's XML main configuration for what its reader passes
// over: elements and attributes that give no setting, such as a misspelt
// <htpp> or a second <log>, each with the place where it is written. The
// reader itself goes on ignoring them; this only reports them, for an
// operator's configuration check.
//
// Thread rules: a check keeps no state of its own; like read_xml_main_config
// it initialises and terminates the XML library around each check, which
// the XML library counts. An ignored_setting is a plain value.
#ifndef TAV_INSTANCE_CONFIG_CHECK_HPP
#define TAV_INSTANCE_CONFIG_CHECK_HPP

#include <string>
#include <vector>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// Whether an ignored item is an element or an attribute.
enum class ignored_kind { element, attribute };

// One element or attribute of the main configuration that its reader passes
// over, with where it is written.
struct ignored_setting {
    // Whether it is an element or an attribute.
    ignored_kind kind = ignored_kind::element;
    // Its name as written, in UTF-8.
    std::string name;
    // The elements that hold it, outermost first, such as "<main-config><http>".
    std::string parent;
    // Why the reader passes it over, a clause such as "only the first <log> is read".
    std::string reason;
    // The file it is in.
    upath file;
    // The line where it begins, from 1; 0 when not known.
    unsigned long line = 0;
    // The column where it begins on that line, from 1 (in characters); 0 when not known.
    unsigned long column = 0;
};

// The item as one line: "FILE:LINE:COLUMN: element <htpp> in <main-config>
// is ignored: REASON" (an attribute: "attribute NAME of <ELEMENT> in
// PARENT"), without the line and column when they are not known.
TAV_INSTANCE_API std::string ignored_setting_text(const ignored_setting& item);

// Parses the XML main configuration of the instance at `root` as
// read_xml_main_config does and returns every element and attribute that the
// reading passes over, in document order; an empty list when every one gives
// a setting. Namespace declarations and attributes of the XML Schema instance
// namespace are not counted. Throws main_config_error as
// read_xml_main_config does when the file is missing or cannot be parsed.
TAV_INSTANCE_API std::vector<ignored_setting> check_xml_main_config(const upath& root);

}  // namespace instance
}  // namespace tav

#endif
