// The XML main configuration reader: turns config/main_config of an instance
// of format 2.0 or later into a command-line-shaped argument list.
//
// Thread rules: a read keeps no state of its own; it initialises and
// terminates the XML library around each read, which the XML library counts.
#ifndef TAV_INSTANCE_MAIN_CONFIG_HPP
#define TAV_INSTANCE_MAIN_CONFIG_HPP

#include <deque>
#include <string>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// The main configuration file of an instance: ROOT/config/main_config.
TAV_INSTANCE_API upath main_config_path(const upath& root);

// Parses the instance's XML main configuration and returns its settings as
// arguments ("--name" and, where there is one, the value). Throws
// std::runtime_error when the file is missing or cannot be parsed.
TAV_INSTANCE_API std::deque<std::u16string> read_xml_main_config(const upath& root);

}  // namespace instance
}  // namespace tav

#endif
