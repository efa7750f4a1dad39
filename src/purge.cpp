// Controller::purge: deletes what a previous run of the server left in the
// instance, with purge_files (the one deletion of the library's recovery):
// the recorded master's local socket files, then the control endpoint
// record, the master PID record and the start record, each reported on the
// progress stream and in the instance's audit record as it goes.

#include <sys/stat.h>

#include <exception>
#include <functional>
#include <string>

#include <boost/exception/diagnostic_information.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/Controller.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/util/filesystem.hpp>
#include <tav/util/uostream.hpp>

#include "recovery_audit.hpp"

namespace tav {
namespace instance {

namespace {

bool exists(const upath& p) {
    struct stat st;
    return ::lstat(p.native().c_str(), &st) == 0;
}

}  // namespace

void Controller::purge() {
    read_pid_endpoint_files();
    if (!master_pid && !control_endpoint) return;

    const run_places places = run_places_of(root_, settings_);
    diagnosis d;
    d.root = root_;
    if (master_pid) {
        util::write_line(progress_, u" Scanning socket directory " + places.socket_folder.ustring());
        // A missing socket folder holds none: a server that died before it
        // made one left no socket files, and its records still go. A link
        // at the folder's name is not followed: the listing fails, which
        // the caller sees, and nothing goes.
        d.files = socket_files_of(places, static_cast<long>(*master_pid));
    }
    if (control_endpoint) d.files.push_back({places.control_endpoint_file, "control endpoint record"});
    if (master_pid) d.files.push_back({places.master_pid_file, "master PID record"});
    if (exists(places.start_record_file)) d.files.push_back({places.start_record_file, "start record"});

    detail::recovery_audit audit(root_, "purge");
    bool record_kept = false;
    const recovery_observer observer = [&](const recovery_step& s) {
        audit.step(s);
        if (s.file.what != "socket file") {
            record_kept = record_kept || s.what == recovery_step::kind::kept;
            return;
        }
        const std::string& path = s.file.path.native();
        util::write_line(progress_, u"  Removing old socket file: " +
                                        i18n::native_filesystem_to_ustring(path.substr(path.rfind('/') + 1)));
        if (s.what == recovery_step::kind::kept) {
            std::string text;
            try {
                std::rethrow_exception(s.error);
            } catch (...) {
                text = boost::current_exception_diagnostic_information(true);
            }
            util::write_line(progress_, u"   Remove failed: " + i18n::utf8_to_ustring(text));
        }
    };
    // The socket files go as the walk comes to them, a folder at such a
    // name with what it holds (force_remove_all), each failure told and
    // passed over; the records go by their kind through purge_files.
    diagnosis records = d;
    records.files.clear();
    for (const auto& f : d.files) {
        if (f.what != "socket file") {
            records.files.push_back(f);
            continue;
        }
        recovery_step step;
        step.file = f;
        step.what = recovery_step::kind::deleted;
        try {
            util::filesystem::force_remove_all(f.path);
        } catch (const std::exception& e) {
            step.what = recovery_step::kind::kept;
            step.note = e.what();
            step.error = std::current_exception();
        }
        observer(step);
    }
    try {
        purge_files(records, false, observer);
    } catch (const std::exception&) {
        // A socket file that stays is reported and passed over; a record
        // that stays is the caller's failure.
        if (record_kept) throw;
        audit.end("done", "a socket file of the run was kept");
        return;
    }
    audit.end("done", std::string());
}

}  // namespace instance
}  // namespace tav
