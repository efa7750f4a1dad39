// ServerSettings: defaults, comparison, record paths, the HTTP endpoint
// text, and the parser, validator and report over the option list.
#include "text.hpp"
#include <tav/config/server_settings.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <boost/program_options.hpp>

#include <tav/i18n/convert.hpp>

namespace tav {
namespace config {
namespace {

namespace po = boost::program_options;

using i18n::ustring_to_utf8;
using i18n::utf8_to_ustring;

// The enumerators of settings_errc start at 1, so a code made here never compares as success. A
// new enumerator must not be 0, or callers would take the failure for a good result.
boost::system::error_code make_code(settings_errc e) {
    return boost::system::error_code(static_cast<int>(e), settings_category());
}

// HttpSettings has no comparison of its own, and ServerSettings::operator== relies on this one. A
// field added to HttpSettings must be added here too, or records that differ only in it compare
// equal.
bool http_equal(const HttpSettings& a, const HttpSettings& b) {
    return a.host() == b.host() && a.port() == b.port() &&
           a.request_size_limit() == b.request_size_limit() && a.pipelining() == b.pipelining();
}

// ---------------------------------------------------------------- values

// The main configuration readers pass element text verbatim, so values of
// pretty-printed XML arrive with line feeds and indentation around them:
// values are trimmed.
using detail::is_blank;
using detail::trimmed;

// Takes decimal digits only: a sign, a blank, a hex prefix or an empty string fails, and `out` is
// then left as it was. `limit` is the largest value accepted and must be at least 9, because a
// digit is subtracted from it below.
bool parse_unsigned(const std::string& s, unsigned long long limit, unsigned long long& out) {
    if (s.empty()) return false;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so `v` can neither pass the limit nor wrap. With limit 65535
        // and "65536", v is 6553 at the last digit and (65535 - 6) / 10 is 6552, so it is refused;
        // for "65535" the bound is 6553 and the digit fits.
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// Letter case is ignored for ASCII letters only, without asking the locale, so "Yes" and "OFF" are
// read the same way everywhere. Any other word returns false and leaves `out` alone.
bool parse_bool(const std::string& s, bool& out) {
    std::string l = s;
    std::transform(l.begin(), l.end(), l.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (l == "true" || l == "yes" || l == "on" || l == "1") {
        out = true;
        return true;
    }
    if (l == "false" || l == "no" || l == "off" || l == "0") {
        out = false;
        return true;
    }
    return false;
}

// Makes the HTTP part on first use, so the HTTP options may come in any order. A request size
// limit given without an address therefore leaves a part with port 0, which validate_settings
// reports.
HttpSettings& http_part(ServerSettings& s) {
    if (!s.http()) s.http() = HttpSettings();
    return *s.http();
}

// ---------------------------------------------------------------- options

// Applies one option's (trimmed) value to the settings; returns what the
// option expects when the value does not fit, empty on success.
using apply_fn = std::function<std::string(ServerSettings&, const std::string&)>;

// Tells both the command-line parser (through make_description) and apply_options whether an
// option is followed by a value.
enum class arity { value, none };

// One row of the option table. `name` is written without the leading dashes; `repeatable` lets an
// option appear more than once in one argument list; `apply` is called once per appearance, with
// an empty text when the option takes no value.
struct option_def {
    const char* name;
    arity takes;
    bool repeatable;
    apply_fn apply;
};

// Builds the apply function of a numeric option. `field` is an accessor returning a reference to
// the setting, so one template serves all the numeric fields. A number too large for unsigned long
// gets the same sentence as text that is no number.
template <class Field>
apply_fn number_into(Field field) {
    return [field](ServerSettings& s, const std::string& v) -> std::string {
        unsigned long long n = 0;
        if (!parse_unsigned(v, std::numeric_limits<unsigned long>::max(), n)) {
            return "expected an unsigned number";
        }
        // The cast loses nothing, since parse_unsigned was given the largest unsigned long as its
        // limit.
        field(s) = static_cast<unsigned long>(n);
        return {};
    };
}

// Assigning to the optional marks it as configured, so an explicit "false" stays distinct from a
// setting that was never given.
template <class Field>
apply_fn bool_into(Field field) {
    return [field](ServerSettings& s, const std::string& v) -> std::string {
        bool b = false;
        if (!parse_bool(v, b)) return "expected true, false, yes, no, on, off, 1 or 0";
        field(s) = b;
        return {};
    };
}

// Works for optional and for plain string fields alike and never refuses a value: an empty text is
// stored as a configured empty string. Rules on the content, such as the allowed severities or fit
// file names, are left to validate_settings.
template <class Field>
apply_fn text_into(Field field) {
    return [field](ServerSettings& s, const std::string& v) -> std::string {
        field(s) = utf8_to_ustring(v);
        return {};
    };
}

// Splits at the last colon, so a host may hold colons itself: "::1:8080" gives host "::1" and port
// 8080. ":8080" gives no host, and "localhost" or "localhost:" is refused for want of a port. Port
// 0 is accepted here and treated by validate_settings as no address.
std::string apply_http(ServerSettings& s, const std::string& v) {
    const std::string expected = "expected HOST:PORT with a decimal port from 0 to 65535";
    const auto colon = v.rfind(':');
    if (colon == std::string::npos) return expected;
    unsigned long long port = 0;
    // The port is checked before http_part is called, so a bad value does not bring an HTTP part
    // into being.
    if (!parse_unsigned(v.substr(colon + 1), 65535, port)) return expected;
    HttpSettings& h = http_part(s);
    const std::string host = v.substr(0, colon);
    if (host.empty()) {
        h.host() = boost::none;
    } else {
        h.host() = utf8_to_ustring(host);
    }
    h.port() = static_cast<unsigned short>(port);
    return {};
}

std::string apply_pid_root(ServerSettings& s, const std::string& v) {
    if (v.empty()) return "expected a folder";
    util::upath p(utf8_to_ustring(v));
    // Resolved at parse time, so the root must be set before parse_settings runs; a later set_root
    // does not move this folder. With root "/srv/app", "run" becomes "/srv/app/run", while with an
    // empty root it stays relative.
    if (!p.is_absolute() && !s.root().empty()) p = s.root() / p.ustring();
    s.pid_root() = p;
    return {};
}

// The one list of known options: make_description tells the parser of them and find_option looks
// them up, so a new option needs only a row here, plus any rule in validate_settings. The names
// are repeated as literals in validate_settings and must match.
const std::vector<option_def>& option_table() {
    using S = ServerSettings;
    static const std::vector<option_def> table = {
        {"http", arity::value, false, apply_http},
        {"request-size-limit", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return http_part(s).request_size_limit(); })},
        {"enable-http-pipelinging", arity::none, false,
         [](S& s, const std::string&) -> std::string {
             // Being present is all this option says. An argument list can switch pipelining on
             // but not off, so a true value already in the settings passed to parse_settings
             // stays.
             http_part(s).pipelining() = true;
             return {};
         }},
        {"auto-deploy", arity::value, false,
         bool_into([](S& s) -> boost::optional<bool>& { return s.auto_deploy(); })},
        {"auto-deploy-root", arity::value, false,
         text_into([](S& s) -> boost::optional<std::u16string>& { return s.auto_deploy_root(); })},
        {"auto-deploy-interval", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return s.auto_deploy_interval(); })},
        {"vak-root", arity::value, true,
         [](S& s, const std::string& v) -> std::string {
             // Appends, so folders already in the settings passed to parse_settings are kept and
             // the new ones follow them. An empty value is stored as well and reported later by
             // validate_settings.
             s.vak_roots().push_back(utf8_to_ustring(v));
             return {};
         }},
        {"worker-restart-interval", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return s.worker_restart_interval(); })},
        {"worker-memory-trigger", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return s.worker_memory_trigger(); })},
        {"worker-memory-target", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return s.worker_memory_target(); })},
        {"queue-time-trigger", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return s.queue_time_trigger(); })},
        {"queue-time-target", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return s.queue_time_target(); })},
        {"log-severity", arity::value, false,
         text_into([](S& s) -> boost::optional<std::u16string>& { return s.log_severity(); })},
        {"log-rotation-size", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return s.log_rotation_size(); })},
        {"log-archive-root", arity::value, false,
         text_into([](S& s) -> boost::optional<std::u16string>& { return s.log_archive_root(); })},
        {"log-archive-max-size", arity::value, false,
         number_into([](S& s) -> boost::optional<unsigned long>& { return s.log_archive_max_size(); })},
        {"log-root", arity::value, false,
         text_into([](S& s) -> boost::optional<std::u16string>& { return s.log_root(); })},
        {"merge-worker-streams", arity::value, false,
         bool_into([](S& s) -> boost::optional<bool>& { return s.merge_worker_streams(); })},
        {"pid-root", arity::value, false, apply_pid_root},
        {"socket-root", arity::value, false,
         text_into([](S& s) -> boost::optional<std::u16string>& { return s.socket_root(); })},
        {"control-endpoint-file", arity::value, false,
         text_into([](S& s) -> std::u16string& { return s.control_endpoint_file(); })},
        {"master-pid-file", arity::value, false,
         text_into([](S& s) -> std::u16string& { return s.master_pid_file(); })},
        {"server-program", arity::value, false,
         text_into([](S& s) -> boost::optional<std::u16string>& { return s.server_program(); })},
    };
    return table;
}

// Exact, case-sensitive match on the name without dashes. The pointer refers into the static
// table, so callers may keep it while they work; null means there is no such option.
const option_def* find_option(const std::string& name) {
    for (const auto& d : option_table()) {
        if (name == d.name) return &d;
    }
    return nullptr;
}

po::options_description make_description() {
    po::options_description desc;
    for (const auto& d : option_table()) {
        if (d.takes == arity::none) {
            // An option declared without a value semantic makes the library refuse "--name=value"
            // by itself, as an extra parameter.
            desc.add_options()(d.name, "");
        } else {
            // Values are taken as raw strings. Conversion and the check for repeats are done in
            // apply_options, which can then quote the text exactly as it was given.
            desc.add_options()(d.name, po::value<std::string>());
        }
    }
    return desc;
}

// The option names as the command-line parser knows them. Built once:
// making the two dozen descriptions costs more than parsing a small
// configuration. The parser only reads it, so any number of threads may
// share it. It is never destroyed, so that settings parsed from a static
// destructor or an exit handler still find it.
const po::options_description& description() {
    static const po::options_description* const desc = new po::options_description(make_description());
    return *desc;
}

// A rejection: the code and the sentence for the caller's stream.
struct rejection {
    settings_errc code;
    std::string sentence;
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The option as the argument list spells it, without an adjacent value.
std::string spelled(const po::option& o) {
    // "--http=a:80" is cut to "--http". Without '=' the search gives npos and the whole token is
    // returned.
    if (o.original_tokens.empty()) return "--" + o.string_key;
    const std::string& t = o.original_tokens.front();
    return t.substr(0, t.find('='));
}

// Walks the options that the command-line parser found, in order, and
// applies them to `s`. Returns the first rejection, if any.
boost::optional<rejection> apply_options(ServerSettings& s, const std::vector<po::option>& opts,
                                         const option_namer& named) {
    // Covers this argument list only: a setting that already had a value before parse_settings is
    // overwritten without being called a duplicate.
    std::map<std::string, std::string> seen;  // option name -> first value
    for (std::size_t i = 0; i < opts.size(); ++i) {
        const po::option& o = opts[i];
        // The parser returns an argument that belongs to no option as an entry with an empty key.
        // Looking one entry ahead lets the sentence about this option name the stray value after
        // it.
        const bool next_is_loose = i + 1 < opts.size() && opts[i + 1].string_key.empty();
        const std::string loose = next_is_loose && !opts[i + 1].value.empty() ? opts[i + 1].value.front() : "";

        // Reached when the option before has already taken its value, or at the start of the list:
        // in "--log-root a b" it is "b". A single-dash argument such as "-x" lands here too,
        // because short options are switched off.
        if (o.string_key.empty()) {
            const std::string token = o.original_tokens.empty() ? std::string() : o.original_tokens.front();
            return rejection{settings_errc::unknown_option,
                             "unexpected argument " + quoted(token) + ": expected an option beginning with '--'"};
        }
        // An unknown option written as "--foo=5" carries its value itself. Written as "--foo 5",
        // the value is a separate loose entry, since the parser cannot know that the option wanted
        // one.
        if (o.unregistered) {
            std::string sentence = "unknown " + named(spelled(o));
            if (!o.value.empty()) {
                sentence += " with value " + quoted(o.value.front());
            } else if (next_is_loose) {
                sentence += " with value " + quoted(loose);
            }
            return rejection{settings_errc::unknown_option, sentence};
        }
        const option_def* def = find_option(o.string_key);
        // The parser's names come from the same table, so a registered option is expected to be
        // found; the test keeps `def` from being used when null.
        if (def == nullptr) {
            return rejection{settings_errc::unknown_option, "unknown " + named(spelled(o))};
        }
        const std::string name = "--" + o.string_key;

        std::string value;
        if (def->takes == arity::none) {
            // Catches the form with a separate argument, "--enable-http-pipelinging true". The
            // form with '=' is refused earlier by the parser and worded in parse_settings.
            if (next_is_loose) {
                return rejection{settings_errc::bad_value, named(name) +
                                                               " takes no value, but is followed by " +
                                                               quoted(loose)};
            }
        } else {
            value = o.value.empty() ? std::string() : o.value.front();
            // The parser takes the next argument as the value even when it is
            // another option; a value is never spelled like an option.
            if (o.original_tokens.size() > 1 && value.compare(0, 2, "--") == 0) {
                // More than one original token means the value was a separate argument. A value
                // joined with '=' is exempt, so "--log-root=--x" is the way to give a value that
                // begins with two dashes.
                return rejection{settings_errc::missing_value, named(name) +
                                                                   " is missing its value (followed by " +
                                                                   quoted(value) + ")"};
            }
        }

        const auto earlier = seen.find(o.string_key);
        // Tested before apply, so the first value is never overwritten by a second one and both
        // can be quoted in the sentence.
        if (earlier != seen.end() && !def->repeatable) {
            std::string sentence = named(name) + " is given more than once";
            if (def->takes != arity::none) {
                sentence += " (with value " + quoted(earlier->second) + " and with value " + quoted(value) + ")";
            }
            return rejection{settings_errc::duplicate_option, sentence};
        }
        // emplace keeps the first entry when a repeatable option comes again.
        seen.emplace(o.string_key, value);

        // Only apply sees the trimmed value. The sentence below quotes it as received, surrounding
        // blanks included.
        const std::string expected = def->apply(s, trimmed(value));
        if (!expected.empty()) {
            return rejection{settings_errc::bad_value,
                             "bad value " + quoted(value) + " for " + named(name) + ": " + expected};
        }
    }
    return boost::none;
}

// The value written right after '=' in the argument that spells `name`.
std::string adjacent_value(const std::vector<std::string>& args, const std::string& name) {
    // The parser's exception names the option but not the value, so the value is looked up again
    // in the arguments. `name` must carry its dashes, and the test for '=' right after it keeps
    // "--log-root" from matching a longer option name.
    for (const auto& a : args) {
        if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
            return a.substr(name.size() + 1);
        }
    }
    return {};
}

// ---------------------------------------------------------------- validation

struct problem_list {
    // These refer to the caller's containers, so whatever add() records is visible to the caller
    // at once, after any entries already there.
    std::vector<std::u16string>& problems;
    std::set<std::u16string>& options;

    // `names` are option names without dashes. One sentence may involve several options, and an
    // option named by several sentences appears once in the set.
    void add(const std::string& sentence, std::initializer_list<const char*> names) {
        problems.push_back(utf8_to_ustring(sentence));
        for (const char* n : names) options.insert(i18n::ascii_to_ustring(n));
    }
};

std::string utf8(const std::u16string& s) { return ustring_to_utf8(s); }

// Why a name of a file or folder inside the instance root is unfit, or
// empty when it is fit: it must be relative, name something below the
// root (not the root itself) and never climb out of it with "..". A file
// name must also end in a real name (not "/" or ".").
std::string unfit_inner_name(const std::u16string& name, bool is_file) {
    // Each reason is the tail of a sentence; validate_settings puts the option and the quoted name
    // in front of it.
    if (name.empty()) return "must not be empty";
    if (name.front() == u'/') return "must be relative to the instance root";
    bool names_something = false;
    std::u16string last;
    std::size_t start = 0;
    for (;;) {
        const auto end = name.find(u'/', start);
        last = name.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        // Judged by the text alone, without looking at the disk: "a/../b" is refused even though
        // it would end up inside the root.
        if (last == u"..") return "must not contain a '..' component";
        if (!last.empty() && last != u".") names_something = true;
        if (end == std::u16string::npos) break;
        // For "run/" the next start equals the length, which find and substr both allow, and the
        // last component becomes empty. That is fine for a folder and refused for a file.
        start = end + 1;
    }
    // Names such as "." or "./." get this far but mean the root itself.
    if (!names_something) return "must name something inside the instance root";
    if (is_file && (last.empty() || last == u".")) return "must end in a file name";
    return {};
}

bool has_blank(const std::u16string& s) {
    // The range test must come before the narrowing: otherwise a character such as U+0120 would be
    // cut to 0x20 and taken for a space.
    return std::any_of(s.begin(), s.end(), [](char16_t c) { return c < 0x80 && is_blank(static_cast<char>(c)); });
}

// Matched exactly, in lower case. The sentence in validate_settings spells out the same list and
// must change with it.
const char* const severities[] = {"trace", "debug", "info", "warning", "error", "fatal"};

}  // namespace

// ---------------------------------------------------------------- ServerSettings

ServerSettings::ServerSettings()
    : control_endpoint_file_(u".zel_control_endpoint"), master_pid_file_(u".zel_master_pid") {}

// A setting added to the class must be added here by hand, or a change in it goes unnoticed. The
// HTTP parts are dereferenced only when both records have one; two absent parts are equal.
bool ServerSettings::operator==(const ServerSettings& o) const {
    const bool same_http = http_.has_value() == o.http_.has_value() && (!http_ || http_equal(*http_, *o.http_));
    return same_http && root_ == o.root_ && pid_root_ == o.pid_root_ && socket_root_ == o.socket_root_ &&
           control_endpoint_file_ == o.control_endpoint_file_ && master_pid_file_ == o.master_pid_file_ &&
           server_program_ == o.server_program_ && auto_deploy_ == o.auto_deploy_ &&
           auto_deploy_root_ == o.auto_deploy_root_ && auto_deploy_interval_ == o.auto_deploy_interval_ &&
           vak_roots_ == o.vak_roots_ && worker_restart_interval_ == o.worker_restart_interval_ &&
           worker_memory_trigger_ == o.worker_memory_trigger_ &&
           worker_memory_target_ == o.worker_memory_target_ && queue_time_trigger_ == o.queue_time_trigger_ &&
           queue_time_target_ == o.queue_time_target_ && log_severity_ == o.log_severity_ &&
           log_rotation_size_ == o.log_rotation_size_ && log_archive_root_ == o.log_archive_root_ &&
           log_archive_max_size_ == o.log_archive_max_size_ && log_root_ == o.log_root_ &&
           merge_worker_streams_ == o.merge_worker_streams_;
}

// Worked out at each call, so it follows a later set_root or a changed file name. The reader and
// the writer of the record both use it and so agree on the place.
util::upath ServerSettings::control_endpoint_path() const { return root_ / control_endpoint_file_; }

util::upath ServerSettings::master_pid_path() const { return root_ / master_pid_file_; }

// ---------------------------------------------------------------- http_endpoint

http_endpoint::http_endpoint(const boost::optional<std::u16string>& host, unsigned short port)
    : host_(host && !host->empty() ? *host : std::u16string(u"127.0.0.1")), port_(port) {}

void http_endpoint::print(std::ostream& out) const {
    // Not `<< port_`: the caller's stream may be set to another base.
    out << ustring_to_utf8(host_) << ':' << std::to_string(port_);
}

std::ostream& operator<<(std::ostream& out, const http_endpoint& e) {
    e.print(out);
    return out;
}

// ---------------------------------------------------------------- parse

boost::system::error_code parse_settings(ServerSettings& settings, const std::deque<std::u16string>& args,
                                         std::ostream& out) {
    // This wording matches the one validate_settings uses in its own sentences, "option '--http'".
    return parse_settings(settings, args, out, [](const std::string& option) { return "option " + quoted(option); });
}

// Works in stages: convert to UTF-8, refuse a bare "--", let the library split the list, then
// apply the options to a copy. The first failure ends the work with one sentence, written without
// a line feed.
boost::system::error_code parse_settings(ServerSettings& settings, const std::deque<std::u16string>& args,
                                         std::ostream& out, const option_namer& named) {
    std::vector<std::string> narrow;
    narrow.reserve(args.size());
    for (const auto& a : args) narrow.push_back(ustring_to_utf8(a));

    // "--" would end the options silently; in a configuration it is a mistake.
    for (const auto& a : narrow) {
        // Every argument is compared, so "--" is refused in the place of a value too.
        if (a == "--") {
            out << "unexpected argument '--': expected an option name after the dashes";
            return make_code(settings_errc::unknown_option);
        }
    }

    const po::options_description& desc = description();
    namespace style = po::command_line_style;
    std::vector<po::option> parsed;
    try {
        // Long options only, spelled in full: no short options and no
        // abbreviations, so a mistyped name is never taken for another.
        parsed = po::command_line_parser(narrow)
                     .options(desc)
                     .style(style::unix_style ^ style::allow_short ^ style::allow_guessing)
                     .allow_unregistered()
                     .run()
                     .options;
    } catch (const po::invalid_command_line_syntax& e) {
        // The library gives the name with its leading dashes, the form that both `named` and
        // adjacent_value expect.
        const std::string name = e.get_option_name();
        switch (e.kind()) {
            case po::invalid_command_line_syntax::missing_parameter:
            case po::invalid_command_line_syntax::empty_adjacent_parameter:
                // Covers "--http" at the end of the list as well as "--http=" with nothing after
                // the sign.
                out << named(name) << " is missing its value";
                return make_code(settings_errc::missing_value);
            case po::invalid_command_line_syntax::extra_parameter:
                out << named(name) << " takes no value, but is given "
                    << quoted(adjacent_value(narrow, name));
                return make_code(settings_errc::bad_value);
            default:
                out << "cannot read " << named(name) << ": " << e.what();
                return make_code(settings_errc::unknown_option);
        }
    } catch (const po::error& e) {
        // po::error is the base class of the exception handled above, so this handler has to stay
        // second.
        out << "cannot read the options: " << e.what();
        return make_code(settings_errc::unknown_option);
    }

    // Starting from the caller's record carries over its root, which apply_pid_root needs, and
    // every setting the list does not mention.
    ServerSettings result = settings;
    if (const auto r = apply_options(result, parsed, named)) {
        out << r->sentence;
        return make_code(r->code);
    }
    // Reached only when all options were accepted, so a caller never sees a half-applied list.
    settings = std::move(result);
    return {};
}

// ---------------------------------------------------------------- validate

boost::system::error_code validate_settings(const ServerSettings& s, std::vector<std::u16string>& problems,
                                            std::set<std::u16string>& options) {
    problem_list found{problems, options};
    // The caller's lists are not cleared, so only growth during this call counts as a broken rule.
    const std::size_t before = problems.size();

    if (s.log_severity()) {
        const std::string v = utf8(*s.log_severity());
        if (std::find(std::begin(severities), std::end(severities), v) == std::end(severities)) {
            found.add("option '--log-severity': " + quoted(v) +
                          " is not one of trace, debug, info, warning, error, fatal",
                      {"log-severity"});
        }
    }
    // The pair is checked only when both are given. Equal values break the rule too: a target of
    // 500 with a trigger of 500 is reported.
    if (s.worker_memory_target() && s.worker_memory_trigger() &&
        !(*s.worker_memory_target() < *s.worker_memory_trigger())) {
        found.add("option '--worker-memory-target' (" + std::to_string(*s.worker_memory_target()) +
                      ") must be below option '--worker-memory-trigger' (" +
                      std::to_string(*s.worker_memory_trigger()) + ")",
                  {"worker-memory-target", "worker-memory-trigger"});
    }
    if (s.queue_time_target() && s.queue_time_trigger() && !(*s.queue_time_target() < *s.queue_time_trigger())) {
        found.add("option '--queue-time-target' (" + std::to_string(*s.queue_time_target()) +
                      ") must be below option '--queue-time-trigger' (" + std::to_string(*s.queue_time_trigger()) +
                      ")",
                  {"queue-time-target", "queue-time-trigger"});
    }
    if (s.worker_restart_interval() && *s.worker_restart_interval() == 0) {
        found.add("option '--worker-restart-interval' must be above 0", {"worker-restart-interval"});
    }
    if (s.log_rotation_size() && *s.log_rotation_size() == 0) {
        found.add("option '--log-rotation-size' must be above 0", {"log-rotation-size"});
    }
    if (s.socket_root()) {
        const std::string why = unfit_inner_name(*s.socket_root(), false);
        if (!why.empty()) {
            found.add("option '--socket-root' " + quoted(utf8(*s.socket_root())) + " " + why, {"socket-root"});
        }
    }
    {
        // The record names are plain strings with defaults, not optionals, so they are checked on
        // every call; an empty name given by an option is caught here.
        const std::string why = unfit_inner_name(s.control_endpoint_file(), true);
        if (!why.empty()) {
            found.add("option '--control-endpoint-file' " + quoted(utf8(s.control_endpoint_file())) + " " + why,
                      {"control-endpoint-file"});
        }
    }
    {
        const std::string why = unfit_inner_name(s.master_pid_file(), true);
        if (!why.empty()) {
            found.add("option '--master-pid-file' " + quoted(utf8(s.master_pid_file())) + " " + why,
                      {"master-pid-file"});
        }
    }
    // One sentence is enough however many of the folders are empty.
    if (std::any_of(s.vak_roots().begin(), s.vak_roots().end(), [](const std::u16string& v) { return v.empty(); })) {
        found.add("option '--vak-root' must name a folder, not be empty", {"vak-root"});
    }
    if (s.http()) {
        const HttpSettings& h = *s.http();
        // A port of 0 means no HTTP address: these options then have nothing
        // to apply to.
        if (h.port() == 0 && h.request_size_limit()) {
            found.add("option '--request-size-limit' needs an HTTP address with a port (option '--http')",
                      {"request-size-limit", "http"});
        }
        if (h.port() == 0 && h.pipelining()) {
            found.add("option '--enable-http-pipelinging' needs an HTTP address with a port (option '--http')",
                      {"enable-http-pipelinging", "http"});
        }
        // The ends of the whole value were trimmed while parsing, so this finds blanks further in,
        // as in "my host:80" or "host :80".
        if (h.host() && has_blank(*h.host())) {
            found.add("option '--http': the host " + quoted(utf8(*h.host())) + " must not contain blanks",
                      {"http"});
        }
    }
    return problems.size() > before ? make_code(settings_errc::invalid_settings) : boost::system::error_code();
}

void report_problems(const std::vector<std::u16string>& problems, const std::set<std::u16string>& options,
                     std::ostream& out) {
    // When there are sentences, `options` is not printed, because the sentences from
    // validate_settings already name the options.
    for (const auto& p : problems) out << ustring_to_utf8(p) << '\n';
    // Options reported without a sentence still get a line each.
    if (problems.empty()) {
        for (const auto& o : options) out << "option '--" << ustring_to_utf8(o) << "' is not valid\n";
    }
}

}  // namespace config
}  // namespace tav
