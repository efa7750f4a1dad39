// Loading an instance's settings from its main configuration: the legacy
// line format for instances below format 2.0, XML from 2.0 on. Both readers
// only turn the file into an argument list; the settings library's
// parse_settings judges it.
#include "load_settings.hpp"

#include <algorithm>
#include <cstddef>
#include <istream>
#include <locale>
#include <string>
#include <utility>

#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/main_config.hpp>

#include "input_file.hpp"

namespace tav {
namespace instance {

namespace {

// The legacy file is read in pieces of this size; configurations run from
// a few lines to many thousands.
constexpr std::size_t config_read_size = 64 * 1024;

}  // namespace

boost::system::error_code load_settings(const upath& root, ServerSettings& settings, std::ostream& out) {
    VersionNumber version(0, 0, 0);
    const boost::system::error_code ec = read_instance_version(root, version, out);
    if (ec) return ec;

    // Relative folders in the configuration mean folders of the instance, so
    // the record learns its root before it is parsed. parse_settings leaves
    // a record it rejects as it was; the root is put back with it.
    const auto parse = [&](const std::deque<std::u16string>& arguments) {
        const upath previous_root = settings.root();
        settings.set_root(root);
        const boost::system::error_code result = config::parse_settings(settings, arguments, out);
        if (result) settings.set_root(previous_root);
        return result;
    };

    if (version < VersionNumber(std::string("2.0"))) return read_legacy_main_config(root, parse);
    return parse(read_xml_main_config(root));
}

boost::system::error_code read_legacy_main_config(const upath& root, const parse_step& parse) {
    std::deque<std::u16string> arguments;
    {
        // A file that cannot be opened yields no lines. Neither does a FIFO
        // or a device in its place: it is not read, so it cannot stall the
        // tool or feed it without end.
        detail::input_file file(main_config_path(root), config_read_size);
        if (file.is_open() && file.type() != detail::input_file::kind::other) {
            std::istream in(&file);
            read_config_lines(
                in,
                [&arguments](std::u16string key, std::u16string value) {
                    arguments.push_back(std::move(key));
                    if (!value.empty()) arguments.push_back(std::move(value));
                },
                [](const std::string&) {});
        }
    }
    return parse(arguments);
}

void read_config_lines(std::istream& in, const entry_handler& entry, const comment_handler& comment) {
    // White space is what the global locale classifies as such. Its
    // classification facet is looked up once: looking it up for every
    // character costs more than everything else done with a line.
    const std::locale locale;
    const std::ctype<char>& ctype = std::use_facet<std::ctype<char>>(locale);
    const auto is_space = [&ctype](char c) { return ctype.is(std::ctype_base::space, c); };

    // The line and the two narrow pieces keep their storage from line to
    // line; the pieces are found by position within the line.
    std::string line;
    std::string key;
    std::string value;
    while (in.good()) {
        std::getline(in, line);
        const char* begin = line.data();
        const char* end = begin + line.size();
        while (begin < end && is_space(*begin)) ++begin;
        while (end > begin && is_space(end[-1])) --end;
        if (begin == end) continue;
        if (*begin == '#') {
            const char* text = begin + 1;
            while (text < end && is_space(*text)) ++text;
            comment(std::string(text, end));
            continue;
        }
        // The trimmed line ends in a character that is not white space, so
        // the value needs trimming at its start only.
        const char* const split = std::find_if(begin, end, is_space);
        const char* value_begin = split;
        while (value_begin < end && is_space(*value_begin)) ++value_begin;
        const char* value_end = end;
        while (value_end > value_begin && value_end[-1] == '\\') --value_end;
        key.assign(begin, split);
        value.assign(value_begin, value_end);
        std::u16string uvalue = i18n::utf8_to_ustring(value);
        std::u16string ukey = i18n::utf8_to_ustring(key);
        entry(std::move(ukey), std::move(uvalue));
    }
}

}  // namespace instance
}  // namespace tav
