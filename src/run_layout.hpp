// Where a server's run lives in an instance and what its processes are
// called: the one home of these names for the library, the tools and the
// stand-in server.
//
// Thread rules: constants only.
#ifndef TAV_INSTANCE_SRC_RUN_LAYOUT_HPP
#define TAV_INSTANCE_SRC_RUN_LAYOUT_HPP

#include <string>

namespace tav {
namespace instance {
namespace layout {

// The names the server's processes bear.
constexpr const char* master_name = "zel_master_app";
constexpr const char* worker_name = "zel_worker_app";
constexpr const char* logger_name = "zel_rotatelogs";

// The PID folder and the socket folder when the settings name none.
constexpr const char* default_pid_folder = "run";
constexpr const char* default_socket_folder = ".zel_socket";
constexpr const char16_t* default_pid_folder_u = u"run";
constexpr const char16_t* default_socket_folder_u = u".zel_socket";

// The exact start record of a run, in the instance root.
constexpr const char16_t* start_record_file = u".zel_master_start";

// The beginning of the name of a master's local socket files: the prefix,
// the master's process ID and a dot.
inline std::string socket_prefix(long master_pid) {
    return "vornell-tav-local-socket." + std::to_string(master_pid) + ".";
}

}  // namespace layout
}  // namespace instance
}  // namespace tav

#endif
