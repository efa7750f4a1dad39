// zel-create ROOT [--http HOST:PORT] [--legacy] [--json]
// Makes a new instance folder: the format version file, a main configuration
// with sensible defaults and the UUID file. Never overwrites an instance, and
// uses only a new or empty folder, never the file system's root.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <boost/asio/io_service.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <tav/instance/Controller.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/instance_root.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/filesystem.hpp>
#include <tav/util/unique_fd.hpp>

#include "common.hpp"
#include "create_checks.hpp"

namespace {

namespace fs = std::filesystem;

// The folders the new configuration names, inside the instance root: the
// run's default places, written out so that the file says where they are.
const char* const pid_folder = tav::instance::default_pid_folder;
const char* const log_folder = tav::instance::default_log_folder;

// Works through the text once, character by character, so the ampersand of an inserted entity is
// not escaped again: "a<b" becomes "a&lt;b". The apostrophe is left as it is, which is enough for
// the double-quoted attribute this is used in.
std::string xml_escape(const std::string& text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += ch;
        }
    }
    return out;
}

// An empty port stands for no HTTP address, and the whole http element is then left out. An empty
// host with a port is still written, as host="". Only the host is escaped, so the port must hold
// nothing special to XML.
std::string xml_config(const std::string& host, const std::string& port) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<!-- Main configuration of a qozel instance, made by zel-create. -->\n"
        << "<main-config>\n";
    if (!port.empty()) {
        out << "  <http>\n"
            << "    <instance host=\"" << xml_escape(host) << "\" port=\"" << port << "\"/>\n"
            << "  </http>\n";
    }
    out << "  <control>\n"
        << "    <pid-root>" << pid_folder << "</pid-root>\n"
        << "  </control>\n"
        << "  <log>\n"
        << "    <root>" << log_folder << "</root>\n"
        << "  </log>\n"
        << "</main-config>\n";
    return out.str();
}

std::string legacy_config(const std::string& host, const std::string& port) {
    std::ostringstream out;
    out << "# Main configuration of a qozel instance (legacy format), made by zel-create.\n";
    if (!port.empty()) out << "--http " << host << ":" << port << "\n";
    out << "--pid-root " << pid_folder << "\n"
        << "--log-root " << log_folder << "\n";
    return out.str();
}

// Writes `text` to the new file `relative` inside `root`, made exclusively
// (O_CREAT | O_EXCL) below the folder's descriptor, no link followed.
void write_new_file(const tav::instance::instance_root& root, const std::string& relative, const std::string& shown,
                    const std::string& text) {
    tav::util::unique_fd fd(root.open_inside(relative, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!fd) throw std::runtime_error("cannot create " + shown + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool closed = fd.close();
    if (done != text.size() || !closed) throw std::runtime_error("cannot write " + shown);
}

}  // namespace

int main(int argc, char** argv) {
    zel::tool t("zel-create", "ROOT [--http HOST:PORT] [--legacy] [--json]",
                "Makes a new instance folder at ROOT: the format version file, a main\n"
                "configuration with sensible defaults and the UUID file. An existing instance\n"
                "is never overwritten.",
                "on standard error: each folder and file made and the audit record written, "
                "each with the time since the start, then the new instance read back through "
                "the library with its progress lines, and a last line with the exit code and "
                "the time taken");
    std::string http;
    bool legacy = false;
    t.options().add_options()("http", zel::po::value<std::string>(&http)->value_name("HOST:PORT"),
                              "HTTP address the server answers on (HOST:PORT; an empty HOST "
                              "means every IPv4 address)")(
        "legacy", zel::po::bool_switch(&legacy),
        "make a format 1.1 instance with a legacy line configuration instead of XML");
    t.enable_json();
    if (auto done = t.parse(argc, argv)) return *done;

    zel::http_address address;
    if (t.vars().count("http")) {
        const std::string problem = zel::parse_http_address(http, address);
        if (!problem.empty()) {
            return t.usage_error("--http wants HOST:PORT, :PORT or [IPV6]:PORT with a port from 1 to 65535, not \"" +
                                 http + "\": " + problem);
        }
    }
    const std::string& host = address.host;
    const std::string& port = address.port;

    return t.run(zel::exit_code::failed, [&]() {
        const fs::path root(t.root_text());
        const std::string abs = t.absolute_root();
        const tav::util::upath uroot = t.root();
        // Nothing is written before the folder is found fit: never into the
        // file system's root, an instance or a folder that holds anything.
        // The root is shown as the terminal renderer writes it, as given
        // (a link in it named, not resolved).
        const std::string shown = zel::terminal_text(abs);
        const std::string refusal =
            zel::creation_refusal(t.root_text(), zel::terminal_text(zel::absolute_path(t.root_text())));
        if (!refusal.empty()) {
            zel::err_line(refusal);
            return zel::exit_code::failed;
        }
        t.step("making the folders " + shown + "/config, " + shown + "/" + pid_folder + " and " + shown + "/" +
               log_folder);
        namespace tf = tav::util::filesystem;
        tf::create_folders(uroot);
        // The folder made (or found empty) is opened once; what goes into it
        // is made below its descriptor, never through a link. Root makes
        // nothing through a path that another user could change meanwhile.
        const tav::instance::instance_root made(uroot);
        if (t.decided_by_root()) {
            const std::string why = made.path_refusal(::geteuid());
            if (!why.empty()) {
                zel::err_line("zel-create does not make an instance at " + shown + ": " + zel::terminal_text(why) + ".");
                return zel::exit_code::failed;
            }
        }
        for (const char* folder : {"config", pid_folder, log_folder}) {
            if (::mkdirat(made.fd(), folder, 0777) != 0 && errno != EEXIST) {
                throw std::runtime_error("cannot make " + shown + "/" + folder + ": " + std::strerror(errno));
            }
            const tav::util::unique_fd check(made.open_inside(folder, O_RDONLY | O_DIRECTORY));
            if (!check) throw std::runtime_error("cannot use " + shown + "/" + folder + ": " + std::strerror(errno));
        }

        // The version file is claimed first and exclusively, so that two
        // runs on one folder cannot both make an instance there.
        const std::string version_path = (root / ".zel_version").string();
        t.step("creating " + shown + "/.zel_version");
        tav::util::unique_fd fd(made.open_inside(".zel_version", O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (!fd) {
            if (errno == EEXIST) {
                zel::err_line("An instance already exists at " + shown + "; zel-create does not overwrite it.");
                return zel::exit_code::failed;
            }
            throw std::runtime_error("cannot create " + version_path + ": " + std::strerror(errno));
        }
        // The folder is claimed: from here on the run is recorded.
        t.audit_begin("create");
        const std::string version = legacy ? "1.1\n" : "2.0\n";
        const bool written = ::write(fd.get(), version.data(), version.size()) ==
                             static_cast<ssize_t>(version.size());
        fd.reset();
        if (!written) throw std::runtime_error("cannot write " + version_path);

        t.step("writing the main configuration " + shown + "/config/main_config");
        write_new_file(made, "config/main_config", shown + "/config/main_config",
                       legacy ? legacy_config(host, port) : xml_config(host, port));

        t.step("making the UUID file " + shown + "/uuid");
        boost::uuids::uuid uuid{};
        std::ostringstream why;
        if (const auto ec = tav::instance::get_instance_uuid(uroot, uuid, why, true)) {
            throw std::runtime_error("cannot make the instance UUID: " + ec.message());
        }

        // Reading the new instance back through the library proves that
        // what was written is a valid instance.
        t.step("reading the new instance back");
        boost::asio::io_service io;
        tav::instance::Controller c(io, uroot, t.progress());
        const zel::instance_places p = zel::find_places(c, abs);
        std::ostringstream uuid_text;
        uuid_text << c.instance_uuid();
        const std::string format = legacy ? "legacy" : "xml";
        t.values()
            .set("uuid", uuid_text.str())
            .set("format_version", c.instance_version().str())
            .set("config_format", format)
            .set("config_file", p.config_file)
            .set("pid_root", p.pid_folder)
            .set("log_root", p.log_folder);
        zel::add_http_values(t.values(), p);
        std::ostringstream report;
        report << "Created instance " << shown << "\n"
               << "  uuid:           " << uuid_text.str() << "\n"
               << "  format version: " << c.instance_version() << " (" << format
               << " main configuration " << zel::terminal_text(p.config_file) << ")\n"
               << "  pid folder:     " << zel::terminal_text(p.pid_folder) << "\n"
               << "  log folder:     " << zel::terminal_text(p.log_folder) << "\n"
               << "  http address:   " << zel::http_text(p);
        zel::out_line(report.str());
        return zel::exit_code::done;
    });
}
