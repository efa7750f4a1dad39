// The XML main configuration reader: turns config/main_config of an instance
// of format 2.0 or later into a command-line-shaped argument list.
//
// Errors: a file that cannot be opened or parsed is thrown as
// main_config_error, which says where the fault lies.
//
// Thread rules: a read keeps no state of its own; it initialises and
// terminates the XML library around each read, which the XML library counts.
#ifndef TAV_INSTANCE_MAIN_CONFIG_HPP
#define TAV_INSTANCE_MAIN_CONFIG_HPP

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>

#include <tav/instance/export.hpp>
#include <tav/instance/types.hpp>

namespace tav {
namespace instance {

// A main configuration file that cannot be opened or parsed. what() is the
// reader's message ("failed to open the config file PATH", "failed to parse
// the main config file: TEXT", ...); the other members say where the fault
// lies and why, for a message such as "FILE:LINE:COLUMN: TEXT". Copying
// never throws.
class TAV_INSTANCE_API main_config_error : public std::runtime_error {
public:
    // `reason` is the fault without the reader's prefix; `line` and `column`
    // count from 1, and 0 means not known.
    main_config_error(const std::string& what, const upath& file, const std::string& reason,
                      unsigned long line = 0, unsigned long column = 0);

    // The file the fault is in.
    const upath& file() const noexcept;

    // The line of a syntax error, from 1; 0 when the fault has no place.
    unsigned long line() const noexcept;

    // The column of a syntax error, from 1; 0 when not known.
    unsigned long column() const noexcept;

    // What is wrong, without the reader's prefix.
    const std::string& reason() const noexcept;

    // "FILE:LINE:COLUMN: REASON", or "FILE: REASON" when no place is known.
    std::string located() const;

private:
    struct details;
    std::shared_ptr<const details> details_;
};

// The main configuration file of an instance: ROOT/config/main_config.
TAV_INSTANCE_API upath main_config_path(const upath& root);

// Parses the instance's XML main configuration and returns its settings as
// arguments ("--name" and, where there is one, the value). Throws
// main_config_error (a std::runtime_error) when the file is missing or
// cannot be parsed.
TAV_INSTANCE_API std::deque<std::u16string> read_xml_main_config(const upath& root);

}  // namespace instance
}  // namespace tav

#endif
