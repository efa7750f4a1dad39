// The audit record: its JSON lines, written with one append each, read
// back, and the same events sent to the system log.
#include <tav/instance/audit.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <tav/i18n/json_string.hpp>
#include <tav/i18n/utf8.hpp>
#include <tav/util/accounts.hpp>
#include <tav/util/unique_fd.hpp>

#include "audit_appender.hpp"

namespace tav {
namespace instance {

const char* const audit_record_name = ".zel_audit";
const char* const audit_rotated_name = ".zel_audit.1";
const std::size_t audit_record_limit = 512 * 1024;
const std::size_t audit_line_limit = 4096;

namespace {

std::string user_name(long uid) {
    if (uid < 0) return std::string();
    return util::accounts::user_name(static_cast<uid_t>(uid));
}

boost::optional<long> number_of(const char* text) {
    if (!text || !*text) return boost::none;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < 0) return boost::none;
    return n;
}

// ---- writing ----

// Appends the JSON string literal of `bytes` by the mapping the tools'
// JSON output shares (tav/i18n/json_string.hpp).
void put_string(std::string& out, const std::string& bytes) { tav::i18n::append_json_string(out, bytes); }

// The line with every string cut to `cap` bytes and every list to `items`
// entries; `cut` tells whether anything was shortened.
std::string render(const audit_event& e, std::size_t cap, std::size_t items, bool& cut) {
    cut = e.truncated;
    const auto text = [&](const std::string& s) {
        if (s.size() <= cap) return s;
        cut = true;
        std::size_t end = cap;
        while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
        return s.substr(0, end) + "...";
    };
    std::string out = "{";
    const auto key = [&](const char* k) {
        if (out.size() > 1) out += ", ";
        put_string(out, k);
        out += ": ";
    };
    const auto str = [&](const char* k, const std::string& v) {
        key(k);
        put_string(out, text(v));
    };
    const auto num = [&](const char* k, long v) {
        key(k);
        out += std::to_string(v);
    };
    const auto user = [&](const char* k, const audit_user& u) {
        key(k);
        out += "{\"uid\": " + std::to_string(u.uid) + ", \"user\": ";
        if (u.user.empty()) {
            out += "null";
        } else {
            put_string(out, text(u.user));
        }
        out += "}";
    };
    str("time", e.time);
    str("run", e.run);
    str("phase", e.phase);
    str("tool", e.tool);
    str("action", e.action);
    str("root", e.root);
    key("arguments");
    out += "[";
    for (std::size_t i = 0; i < e.arguments.size(); ++i) {
        if (i == items) {
            cut = true;
            break;
        }
        if (i) out += ", ";
        put_string(out, text(e.arguments[i]));
    }
    out += "]";
    key("caller");
    {
        const std::string before = out;
        out = "{";
        user("real", e.caller.real);
        user("effective", e.caller.effective);
        key("login_uid");
        out += e.caller.login_uid ? std::to_string(*e.caller.login_uid) : "null";
        key("sudo_user");
        if (e.caller.sudo_user) {
            put_string(out, text(*e.caller.sudo_user));
        } else {
            out += "null";
        }
        key("sudo_uid");
        out += e.caller.sudo_uid ? std::to_string(*e.caller.sudo_uid) : "null";
        out = before + out + "}";
    }
    user("acting_as", e.acting_as);
    str("host", e.host);
    num("tool_pid", e.tool_pid);
    key("outcome");
    if (e.outcome.empty()) {
        out += "null";
    } else {
        put_string(out, text(e.outcome));
    }
    key("exit_code");
    out += e.exit_code ? std::to_string(*e.exit_code) : "null";
    key("launched");
    out += e.launched ? std::to_string(*e.launched) : "null";
    key("signals");
    out += "[";
    for (std::size_t i = 0; i < e.signals.size(); ++i) {
        if (i == items) {
            cut = true;
            break;
        }
        const audit_signal& s = e.signals[i];
        out += i ? ", {" : "{";
        out += "\"pid\": " + std::to_string(s.pid) + ", \"role\": ";
        put_string(out, text(s.role));
        out += ", \"signal\": ";
        put_string(out, text(s.signal));
        out += ", \"verdict\": ";
        put_string(out, text(s.verdict));
        out += std::string(", \"sent\": ") + (s.sent ? "true" : "false") + ", \"note\": ";
        put_string(out, text(s.note));
        out += "}";
    }
    out += "]";
    key("deleted");
    out += "[";
    for (std::size_t i = 0; i < e.deleted.size(); ++i) {
        if (i == items) {
            cut = true;
            break;
        }
        if (i) out += ", ";
        put_string(out, text(e.deleted[i]));
    }
    out += "]";
    key("duration_ms");
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", e.duration_ms);
    out += ms;
    str("note", e.note);
    key("truncated");
    out += cut ? "true" : "false";
    out += "}\n";
    return out;
}

// ---- reading ----

// A JSON value as the reader needs it.
struct node {
    enum class kind { null, boolean, number, string, array, object } k = kind::null;
    bool b = false;
    double n = 0;
    std::string s;
    std::vector<node> items;
    std::vector<std::pair<std::string, node>> members;

    const node* get(const char* key) const {
        for (const auto& m : members)
            if (m.first == key) return &m.second;
        return nullptr;
    }
};

class parser {
public:
    explicit parser(const std::string& text) : t_(text) {}

    bool parse(node& out) {
        if (!value(out, 0)) return false;
        space();
        return i_ == t_.size();
    }

private:
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool literal(const char* word) {
        const std::string w(word);
        if (t_.compare(i_, w.size(), w) != 0) return false;
        i_ += w.size();
        return true;
    }
    static void put_utf8(std::string& out, unsigned cp) { tav::i18n::append_utf8(out, cp); }
    bool hex4(unsigned& v) {
        if (i_ + 4 > t_.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    bool string(std::string& out) {
        if (i_ >= t_.size() || t_[i_] != '"') return false;
        ++i_;
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) return false;
            const char esc = t_[i_++];
            switch (esc) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xdc80 && cp <= 0xdcff) {
                    // A byte that was not UTF-8, given back as it was.
                    out += static_cast<char>(cp - 0xdc00);
                } else if (cp >= 0xd800 && cp <= 0xdbff && t_.compare(i_, 2, "\\u") == 0) {
                    i_ += 2;
                    unsigned low = 0;
                    if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
                    put_utf8(out, 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00));
                } else {
                    put_utf8(out, cp);
                }
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool value(node& out, int depth) {
        if (depth > 16) return false;
        space();
        if (i_ >= t_.size()) return false;
        const char c = t_[i_];
        if (c == '{') {
            out.k = node::kind::object;
            ++i_;
            space();
            if (i_ < t_.size() && t_[i_] == '}') return ++i_, true;
            for (;;) {
                space();
                std::string k;
                if (!string(k)) return false;
                space();
                if (i_ >= t_.size() || t_[i_++] != ':') return false;
                node v;
                if (!value(v, depth + 1)) return false;
                out.members.emplace_back(std::move(k), std::move(v));
                space();
                if (i_ >= t_.size()) return false;
                if (t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                return t_[i_++] == '}';
            }
        }
        if (c == '[') {
            out.k = node::kind::array;
            ++i_;
            space();
            if (i_ < t_.size() && t_[i_] == ']') return ++i_, true;
            for (;;) {
                node v;
                if (!value(v, depth + 1)) return false;
                out.items.push_back(std::move(v));
                space();
                if (i_ >= t_.size()) return false;
                if (t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                return t_[i_++] == ']';
            }
        }
        if (c == '"') {
            out.k = node::kind::string;
            return string(out.s);
        }
        if (literal("true")) {
            out.k = node::kind::boolean;
            out.b = true;
            return true;
        }
        if (literal("false")) {
            out.k = node::kind::boolean;
            return true;
        }
        if (literal("null")) return true;
        const char* begin = t_.c_str() + i_;
        char* end = nullptr;
        out.n = std::strtod(begin, &end);
        if (end == begin) return false;
        out.k = node::kind::number;
        i_ += static_cast<std::size_t>(end - begin);
        return true;
    }

    const std::string& t_;
    std::size_t i_ = 0;
};

std::string text_of(const node& o, const char* key) {
    const node* v = o.get(key);
    return v && v->k == node::kind::string ? v->s : std::string();
}

boost::optional<long> number_at(const node& o, const char* key) {
    const node* v = o.get(key);
    if (!v || v->k != node::kind::number) return boost::none;
    return static_cast<long>(v->n);
}

audit_user user_at(const node& o, const char* key) {
    audit_user u;
    if (const node* v = o.get(key)) {
        u.uid = number_at(*v, "uid").value_or(-1);
        u.user = text_of(*v, "user");
    }
    return u;
}

// The bytes of the file at `path`, at most its last `limit`; empty when it
// does not exist.
std::string read_tail(const std::string& path, std::size_t limit) {
    tav::util::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::string();
        throw std::system_error(errno, std::generic_category(), path);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    if (!S_ISREG(st.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), path + ": not a regular file");
    }
    off_t from = 0;
    if (static_cast<std::size_t>(st.st_size) > limit) from = st.st_size - static_cast<off_t>(limit);
    std::string text;
    char buf[65536];
    for (off_t at = from;;) {
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), path);
        if (n == 0 || text.size() >= limit) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    // A tail that begins inside a line starts at the next one.
    if (from > 0) {
        const auto nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    return text;
}

}  // namespace

audit_caller current_caller() {
    audit_caller c;
    c.real.uid = static_cast<long>(::getuid());
    c.real.user = user_name(c.real.uid);
    c.effective.uid = static_cast<long>(::geteuid());
    c.effective.user = c.effective.uid == c.real.uid ? c.real.user : user_name(c.effective.uid);
    // The login UID is read once per process: it is set once, at login, for
    // the session a run belongs to. 4294967295 ((uid_t)-1) means it was
    // never set.
    static const boost::optional<long> login_uid = []() -> boost::optional<long> {
        std::ifstream in("/proc/self/loginuid");
        long login = -1;
        if (in >> login && login >= 0 && login != 4294967295L) return login;
        return boost::none;
    }();
    c.login_uid = login_uid;
    // Only sudo itself can set these for a process whose real user is root;
    // anyone else may set them to anything, so they are not recorded then.
    if (c.real.uid == 0) {
        if (const char* sudo = std::getenv("SUDO_USER")) c.sudo_user = std::string(sudo);
        c.sudo_uid = number_of(std::getenv("SUDO_UID"));
    }
    return c;
}

std::string audit_time_now() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    struct tm utc;
    ::gmtime_r(&secs, &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

std::string audit_line(const audit_event& event) {
    // Shorten the variable parts until the line fits; with every string at
    // 16 bytes and no list entries left the line is far below the limit.
    std::size_t cap = 1024, items = 64;
    for (;;) {
        bool cut = false;
        std::string line = render(event, cap, items, cut);
        if (line.size() <= audit_line_limit || (cap <= 16 && items == 0)) return line;
        cap = cap > 16 ? cap / 2 : 16;
        items /= 2;
    }
}

boost::optional<audit_event> parse_audit_line(const std::string& line) {
    node o;
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!parser(text).parse(o) || o.k != node::kind::object) return boost::none;
    audit_event e;
    e.time = text_of(o, "time");
    e.run = text_of(o, "run");
    e.phase = text_of(o, "phase");
    e.tool = text_of(o, "tool");
    e.action = text_of(o, "action");
    e.root = text_of(o, "root");
    if (const node* a = o.get("arguments"))
        for (const auto& v : a->items) e.arguments.push_back(v.s);
    if (const node* c = o.get("caller")) {
        e.caller.real = user_at(*c, "real");
        e.caller.effective = user_at(*c, "effective");
        e.caller.login_uid = number_at(*c, "login_uid");
        if (const node* s = c->get("sudo_user"))
            if (s->k == node::kind::string) e.caller.sudo_user = s->s;
        e.caller.sudo_uid = number_at(*c, "sudo_uid");
    }
    e.acting_as = user_at(o, "acting_as");
    e.host = text_of(o, "host");
    e.tool_pid = number_at(o, "tool_pid").value_or(0);
    e.outcome = text_of(o, "outcome");
    if (const auto code = number_at(o, "exit_code")) e.exit_code = static_cast<int>(*code);
    e.launched = number_at(o, "launched");
    if (const node* a = o.get("signals"))
        for (const auto& v : a->items) {
            audit_signal s;
            s.pid = number_at(v, "pid").value_or(0);
            s.role = text_of(v, "role");
            s.signal = text_of(v, "signal");
            s.verdict = text_of(v, "verdict");
            const node* sent = v.get("sent");
            s.sent = sent && sent->b;
            s.note = text_of(v, "note");
            e.signals.push_back(std::move(s));
        }
    if (const node* a = o.get("deleted"))
        for (const auto& v : a->items) e.deleted.push_back(v.s);
    if (const node* d = o.get("duration_ms")) e.duration_ms = d->n;
    e.note = text_of(o, "note");
    const node* t = o.get("truncated");
    e.truncated = t && t->b;
    return e;
}

void append_audit(const upath& root, audit_event event) {
    if (event.time.empty()) event.time = audit_time_now();
    detail::audit_appender(root).append(audit_line(event));
}

namespace detail {

audit_appender::audit_appender(const upath& root)
    : path_((root / u".zel_audit").native()), rotated_((root / u".zel_audit.1").native()) {}

namespace {

// Takes the record's advisory lock on `fd`, waiting a bounded time (about a
// second); whether it was had. A line is written without it after that (the
// append alone keeps it whole).
bool lock_record(int fd) {
    for (int tries = 0; tries < 200; ++tries) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

bool audit_appender::open_for(const std::string& whole_line) {
    fd_.reset();
    end_after_own_ = -1;
    for (int attempt = 0;; ++attempt) {
        // O_NONBLOCK: a FIFO planted here must not hold the tool up.
        tav::util::unique_fd fd(
            ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640));
        if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), path_);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path_);
        if (!S_ISREG(st.st_mode)) {
            throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                    path_ + ": not a regular file");
        }
        // The rotation is decided under the lock, so that two writers never
        // both rotate.
        const bool locked = lock_record(fd.get());
        if (locked && attempt < 3) {
            // Another writer may have rotated the file before the lock was had.
            struct stat now;
            if (::lstat(path_.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
            if (::fstat(fd.get(), &st) == 0 &&
                static_cast<std::size_t>(st.st_size) + whole_line.size() > audit_record_limit &&
                ::rename(path_.c_str(), rotated_.c_str()) == 0) {
                continue;
            }
        }
        fd_ = std::move(fd);
        return locked;
    }
}

void audit_appender::append(const std::string& whole_line) {
    // Each line is checked and written under the record's lock, as every
    // writer does, so that none takes another's line in progress for one
    // cut short. A record open from an earlier line is used again while its
    // name still leads to it (another writer may have rotated it meanwhile)
    // and until the line would take it past its limit; else it is opened
    // again, and rotated.
    bool locked = false;
    struct stat st;
    if (fd_) {
        locked = lock_record(fd_.get());
        struct stat named;
        if (::fstat(fd_.get(), &st) != 0 || ::lstat(path_.c_str(), &named) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino ||
            static_cast<std::size_t>(st.st_size) + whole_line.size() > audit_record_limit) {
            if (locked) (void)::flock(fd_.get(), LOCK_UN);
            fd_.reset();
        }
    }
    if (!fd_) locked = open_for(whole_line);
    struct unlock_after {
        int fd;
        bool held;
        ~unlock_after() {
            if (held) (void)::flock(fd, LOCK_UN);
        }
    } unlock{fd_.get(), locked};
    if (::fstat(fd_.get(), &st) != 0) {
        const int err = errno;
        fd_.reset();
        unlock.held = false;
        throw std::system_error(err, std::generic_category(), path_);
    }
    // A line that an earlier writer left without its line feed (its write
    // was cut short) is ended first, so that this one stays whole. When the
    // record ends where this writer's last line ended, that line's line
    // feed is its last byte.
    std::string line = whole_line;
    if (st.st_size > 0 && st.st_size != end_after_own_) {
        // Read through the same open file: the record itself, not whatever
        // its name leads to now.
        const tav::util::unique_fd reader(
            ::open(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        char last = '\n';
        if (reader.get() >= 0 && ::pread(reader.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            line.insert(0, 1, '\n');
    }
    // A short write is completed; a failure in between leaves a part that
    // the next writer ends.
    end_after_own_ = -1;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            if (done == 0) throw std::system_error(err, std::generic_category(), path_);
            throw std::system_error(err, std::generic_category(), path_ + ": the line was written in part");
        }
        if (n == 0) {
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                                    path_ + ": the line was written in part");
        }
        done += static_cast<std::size_t>(n);
    }
    // Where the record ends now: no other writer wrote while the lock was
    // held (without the lock, this is only a guess, and a wrong one costs
    // the next line one look at the last byte).
    end_after_own_ = st.st_size + static_cast<off_t>(line.size());
}

}  // namespace detail

std::vector<audit_event> read_audit(const upath& root, std::size_t count, bool by_run) {
    const std::string text = read_tail((root / u".zel_audit.1").native(), audit_record_limit + audit_line_limit) +
                             read_tail((root / u".zel_audit").native(), audit_record_limit + audit_line_limit);
    std::vector<audit_event> events;
    std::map<std::string, std::size_t> last_of_run;
    for (std::size_t at = 0; at < text.size();) {
        const auto nl = text.find('\n', at);
        // A line without its line feed is being written, or was cut short.
        if (nl == std::string::npos) break;
        auto e = parse_audit_line(text.substr(at, nl - at));
        at = nl + 1;
        if (!e) continue;
        if (!e->run.empty()) last_of_run[e->run] = events.size();
        events.push_back(std::move(*e));
    }
    std::vector<audit_event> kept;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // A run's earlier lines are superseded by its last one.
        if (by_run && !events[i].run.empty() && last_of_run[events[i].run] != i) continue;
        kept.push_back(std::move(events[i]));
    }
    if (kept.size() > count) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(count));
    return kept;
}

std::string audit_text(const audit_event& e) {
    const auto who = [](const audit_user& u) {
        return (u.user.empty() ? std::string("uid ") + std::to_string(u.uid)
                               : u.user + " (uid " + std::to_string(u.uid) + ")");
    };
    std::string t = e.time + " " + e.root + ": " + e.tool + " " + e.action + " " + e.phase;
    if (e.exit_code) t += ": " + e.outcome + " (exit " + std::to_string(*e.exit_code) + ")";
    t += "; by " + who(e.caller.real);
    if (e.caller.effective.uid != e.caller.real.uid) t += ", effective " + who(e.caller.effective);
    if (e.caller.login_uid) t += ", login uid " + std::to_string(*e.caller.login_uid);
    if (e.caller.sudo_user) {
        t += ", through sudo by " + *e.caller.sudo_user +
             (e.caller.sudo_uid ? " (uid " + std::to_string(*e.caller.sudo_uid) + ")" : std::string());
    }
    if (e.acting_as.uid != e.caller.effective.uid) t += ", acting as " + who(e.acting_as);
    t += " on " + e.host;
    if (e.launched) t += "; launched pid " + std::to_string(*e.launched);
    if (!e.signals.empty()) {
        t += "; ";
        for (std::size_t i = 0; i < e.signals.size(); ++i) {
            const audit_signal& s = e.signals[i];
            const char* how = s.sent ? "signalled " : s.note == "planned" ? "about to signal " : "did not signal ";
            t += (i ? ", " : "") + std::string(how) + s.role + " " + std::to_string(s.pid) + " " + s.signal + " (" +
                 s.verdict + ")";
        }
    }
    if (!e.deleted.empty()) t += "; deleted " + std::to_string(e.deleted.size()) + (e.deleted.size() == 1 ? " file" : " files");
    char took[32];
    std::snprintf(took, sizeof took, "; %.1f ms", e.duration_ms);
    t += took;
    if (!e.note.empty()) {
        // One line: the lines of the note are joined.
        std::string note = e.note;
        for (std::size_t at; (at = note.find('\n')) != std::string::npos;) note.replace(at, 1, " / ");
        t += "; " + note;
    }
    return t;
}

void log_audit_event(const audit_event& event) {
    const std::string ident = event.tool.empty() ? std::string("zel") : event.tool;
    std::string text = audit_text(event);
    if (text.size() > 1024) text = text.substr(0, 1021) + "...";
    const int priority = event.phase == "end" && event.exit_code && *event.exit_code != 0 ? LOG_WARNING : LOG_NOTICE;
    ::openlog(ident.c_str(), LOG_PID, LOG_AUTHPRIV);
    ::syslog(priority, "%s", text.c_str());
    ::closelog();
}

std::string system_log_problem(const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
        return socket_path + ": " + std::generic_category().message(ENAMETOOLONG);
    }
    socket_path.copy(address.sun_path, socket_path.size());
    // syslog(3) tries a datagram connection first and a stream one after it.
    int error = 0;
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        tav::util::unique_fd s(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
        if (!s) return socket_path + ": " + std::generic_category().message(errno);
        if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return std::string();
        if (error == 0 || errno != EPROTOTYPE) error = errno;
    }
    return socket_path + ": " + std::generic_category().message(error);
}

}  // namespace instance
}  // namespace tav
