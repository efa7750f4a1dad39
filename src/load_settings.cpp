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

// How the XML main configuration names the setting that gives `option`
// (as the argument list spells it), for messages: the reverse of the
// reader's table. Options of the control group are named like their
// element, so a name the table does not know is a child of <control>.
std::string xml_setting_name(const std::string& option) {
    const std::string name = option.compare(0, 2, "--") == 0 ? option.substr(2) : option;
    static const char* const fixed[][2] = {
        {"http", "the host and port attributes of element <instance> in <http>"},
        {"request-size-limit", "element <request-size-limit> in <http><instance>"},
        {"enable-http-pipelinging", "element <enable-pipelinging> in <http><instance>"},
        {"vak-root", "the folder attribute of an element in <vak>"},
        {"worker-restart-interval", "element <restart-interval> in <restart-worker>"},
        {"worker-memory-trigger", "element <memory-trigger> in <restart-worker>"},
        {"worker-memory-target", "element <memory-target> in <restart-worker>"},
        {"queue-time-trigger", "element <queue-time-trigger> in <restart-worker>"},
        {"queue-time-target", "element <queue-time-target> in <restart-worker>"},
        {"log-severity", "element <severity> in <log>"},
        {"log-rotation-size", "element <rotation-size> in <log>"},
        {"log-archive-root", "element <archive-root> in <log>"},
        {"log-archive-max-size", "element <archive-max-size> in <log>"},
        {"log-root", "element <root> in <log>"},
        {"merge-worker-streams", "element <merge-worker-streams> in <log>"},
    };
    for (const auto& row : fixed) {
        if (name == row[0]) return row[1];
    }
    const std::string group = "auto-deploy";
    if (name == group) return "element <auto-deploy> in <auto-deploy>";
    if (name.compare(0, group.size() + 1, group + "-") == 0) {
        return "element <" + name.substr(group.size() + 1) + "> in <auto-deploy>";
    }
    return "element <" + name + "> in <control>";
}

// A legacy line's key is the option as the file spells it.
std::string legacy_setting_name(const std::string& option) { return "key '" + option + "'"; }

}  // namespace

boost::system::error_code load_settings(const upath& root, ServerSettings& settings, std::ostream& out) {
    VersionNumber version(0, 0, 0);
    const boost::system::error_code ec = read_instance_version(root, version, out);
    if (ec) return ec;
    return load_settings_of_version(root, version, settings, out);
}

boost::system::error_code load_settings_of_version(const upath& root, const VersionNumber& version,
                                                   ServerSettings& settings, std::ostream& out) {
    // Relative folders in the configuration mean folders of the instance, so
    // the record learns its root before it is parsed. parse_settings leaves
    // a record it rejects as it was; the root is put back with it.
    // A rejection names the setting as the file's user wrote it, and the
    // file.
    const bool legacy = version < VersionNumber(std::string("2.0"));
    const auto parse = [&](const std::deque<std::u16string>& arguments) {
        const upath previous_root = settings.root();
        settings.set_root(root);
        const boost::system::error_code result = config::parse_settings(
            settings, arguments, out, legacy ? legacy_setting_name : xml_setting_name);
        if (result) {
            settings.set_root(previous_root);
            out << " (in file '" << main_config_path(root).utf8() << "')";
        }
        return result;
    };

    if (legacy) return read_legacy_main_config(root, parse);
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
