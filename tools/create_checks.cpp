// The checks zel-create makes before it writes anything.
#include "create_checks.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <tav/util/unique_fd.hpp>

namespace zel {

namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool is_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// Why `host` (neither empty nor bracketed) is no IPv4 address or DNS name,
// or empty when it is one.
std::string host_problem(const std::string& host) {
    if (host.find(':') != std::string::npos) {
        return "the host '" + host + "' holds a colon: the port follows the one colon, and an IPv6 address goes "
               "in brackets ([::1]:8080)";
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return {};
    // The resolver reads shorthand forms such as "127.1" or "0x7f.1" as
    // addresses too, which a reader of the configuration would not expect.
    if (::inet_aton(host.c_str(), &v4) != 0) {
        return "'" + host + "' is read as an IPv4 address in a shorthand form: write the address in dotted-quad "
               "form (four numbers from 0 to 255)";
    }
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        return "'" + host + "' is not an IPv4 address (four numbers from 0 to 255, separated by dots)";
    }
    if (host.size() > 253) {
        return "the host name is " + std::to_string(host.size()) + " characters long, longer than the 253 a DNS "
               "name may have";
    }
    std::string::size_type begin = 0;
    for (;;) {
        const std::string::size_type dot = host.find('.', begin);
        const std::string label = host.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
        if (label.empty()) return "the host name '" + host + "' has an empty label (two dots, or one at an end)";
        if (label.size() > 63) {
            return "the host name's label '" + label.substr(0, 20) + "...' is " + std::to_string(label.size()) +
                   " characters long, longer than the 63 a DNS label may have";
        }
        for (const char ch : label) {
            if (!is_letter(ch) && !is_digit(ch) && ch != '-') {
                return "the host name '" + host + "' holds a character other than letters, digits, hyphens and the "
                       "dots between labels";
            }
        }
        if (label.front() == '-' || label.back() == '-') {
            return "the host name's label '" + label + "' begins or ends with a hyphen";
        }
        if (dot == std::string::npos) break;
        begin = dot + 1;
    }
    return {};
}

// The names in a folder, without "." and "..", sorted; false (errno set)
// when it cannot be listed.
bool folder_entries(const std::string& folder, std::vector<std::string>& names) {
    const tav::util::unique_dir dir(::opendir(folder.c_str()));
    if (!dir) return false;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) return false;
    std::sort(names.begin(), names.end());
    return true;
}

// "a, b and c"; past `most` names, the rest are counted.
std::string listed(const std::vector<std::string>& names, std::size_t most) {
    std::string text;
    const std::size_t shown = std::min(names.size(), most);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) text += i + 1 == shown && shown == names.size() ? " and " : ", ";
        text += names[i];
    }
    if (shown < names.size()) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

}  // namespace

std::string parse_http_address(const std::string& text, http_address& address) {
    const std::string::size_type colon = text.rfind(':');
    if (colon == std::string::npos) return "it has no colon before the port";
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
        return "the port '" + port + "' is not a decimal number";
    }
    const std::string::size_type first = std::min(port.find_first_not_of('0'), port.size() - 1);
    const std::string digits = port.substr(first);
    if (digits.size() > 5 || std::stoul(digits) == 0 || std::stoul(digits) > 65535) {
        return "the port " + port + " is not from 1 to 65535";
    }
    if (!host.empty() && host.front() == '[') {
        in6_addr v6{};
        const std::string inner = host.size() >= 2 && host.back() == ']' ? host.substr(1, host.size() - 2) : "";
        if (host.back() != ']' || ::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) {
            return "'" + host + "' is not an IPv6 address in brackets";
        }
    } else if (!host.empty()) {
        const std::string problem = host_problem(host);
        if (!problem.empty()) return problem;
    }
    address.host = host;
    address.port = digits;
    return {};
}

std::string creation_refusal(const std::string& root, const std::string& shown) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        // A folder that is not there yet is made; any other reason is told
        // when making it fails.
        return {};
    }
    struct stat top {};
    if (::stat("/", &top) == 0 && st.st_dev == top.st_dev && st.st_ino == top.st_ino) {
        return "zel-create does not make an instance in the file system's root folder (" + shown +
               " is /).\nGive a folder of its own, such as /srv/NAME: zel-create makes it.";
    }
    if (!S_ISDIR(st.st_mode)) return shown + " is there and is not a folder; zel-create makes an instance in a folder.";
    for (const char* name : {".zel_version", "uuid", ".zel_uuid", "config/main_config"}) {
        struct stat file {};
        if (::lstat((root + "/" + name).c_str(), &file) == 0) {
            return "An instance already exists at " + shown + " (it has " + name + "); zel-create does not overwrite it.";
        }
    }
    std::vector<std::string> names;
    if (!folder_entries(root, names)) {
        return "Cannot list " + shown + " (" + std::strerror(errno) +
               "), so zel-create cannot tell that it is empty; it makes an instance only in a new or empty folder.";
    }
    if (!names.empty()) {
        return shown + " is not empty: it holds " + listed(names, 5) + ".\n" +
               "zel-create makes an instance only in a new or empty folder: give another one, or empty this one.";
    }
    return {};
}

}  // namespace zel
