// Loading an instance's settings from its main configuration: the legacy
// line format for instances below format 2.0, XML from 2.0 on. Both readers
// only turn the file into an argument list; the settings library's
// parse_settings judges it.
#include "load_settings.hpp"

#include <algorithm>
#include <istream>
#include <locale>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <tav/config/server_settings.hpp>
#include <tav/i18n/convert.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/main_config.hpp>

#include "input_file.hpp"

namespace tav {
namespace instance {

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
        detail::input_file file(main_config_path(root));
        if (file.is_open() && file.type() != detail::input_file::kind::other) {
            std::istream in(&file);
            read_config_lines(
                in,
                [&arguments](const std::u16string& key, const std::u16string& value) {
                    arguments.push_back(key);
                    if (!value.empty()) arguments.push_back(value);
                },
                [](const std::string&) {});
        }
    }
    return parse(arguments);
}

void read_config_lines(std::istream& in, const entry_handler& entry, const comment_handler& comment) {
    const std::locale locale;
    const auto is_space = boost::algorithm::is_space(locale);
    std::string line;
    while (in.good()) {
        std::getline(in, line);
        boost::algorithm::trim(line, locale);
        if (line.empty()) continue;
        if (line.front() == '#') {
            std::string text = line.substr(1);
            boost::algorithm::trim_left(text, locale);
            comment(text);
            continue;
        }
        const auto split = std::find_if(line.begin(), line.end(), is_space);
        const std::string key(line.begin(), split);
        std::string value(split, line.end());
        boost::algorithm::trim(value, locale);
        while (!value.empty() && value.back() == '\\') value.pop_back();
        const std::u16string uvalue = i18n::utf8_to_ustring(value);
        const std::u16string ukey = i18n::utf8_to_ustring(key);
        entry(ukey, uvalue);
    }
}

}  // namespace instance
}  // namespace tav
