// The stop ladder: the stop command to the instance's own master when it
// serves the recorded control endpoint, the wait for it to exit, and the
// kill of what a fresh diagnosis still attributes to the instance.
#include <tav/instance/stop_ladder.hpp>

#include <tav/instance/diagnosis.hpp>
#include <tav/instance/run_file_removal.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "classification.hpp"
#include "control_client.hpp"
#include "evidence.hpp"

namespace tav {
namespace instance {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::steady_clock;

namespace {

// The inodes of the TCP sockets that receive connections to `endpoint`, from
// the kernel's tables of this network namespace (IPv4 and IPv6): those that
// listen on its address and port, or, when none does, those that listen on
// the wildcard address of its family with that port. A socket on the same
// port of another address never counts.
std::set<std::string> listening_inodes(const tcp::endpoint& endpoint) {
    using bytes16 = asio::ip::address_v6::bytes_type;
    const bool want_v4 = endpoint.address().is_v4() ||
                         (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped());
    const bytes16 want =
        endpoint.address().is_v4()
            ? asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()).to_bytes()
            : endpoint.address().to_v6().to_bytes();
    std::set<std::string> exact, wildcard;
    for (const bool v6 : {false, true}) {
        std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos || inode == "0") continue;  // 0A: listening
            const std::string hex = local.substr(0, colon);
            if (hex.size() != (v6 ? 32u : 8u)) continue;
            unsigned long port = 0;
            // Each group of eight digits is a 32-bit word of the address in
            // the kernel's memory order.
            bytes16 got{};
            bool zero = true;
            try {
                port = std::stoul(local.substr(colon + 1), nullptr, 16);
                unsigned char raw[16] = {};
                for (std::size_t i = 0; i < hex.size() / 8; ++i) {
                    const std::uint32_t word = static_cast<std::uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
                    std::memcpy(raw + i * 4, &word, 4);
                }
                if (v6) {
                    std::memcpy(got.data(), raw, 16);
                } else {
                    asio::ip::address_v4::bytes_type four{};
                    std::memcpy(four.data(), raw, 4);
                    got = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4(four)).to_bytes();
                }
                for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i) zero = zero && raw[i] == 0;
            } catch (const std::exception&) {
                continue;
            }
            if (port != endpoint.port()) continue;
            if (got == want) {
                exact.insert(inode);
            } else if (zero && (v6 || want_v4)) {
                // 0.0.0.0 receives IPv4 connections only, :: may receive both.
                wildcard.insert(inode);
            }
        }
    }
    return exact.empty() ? wildcard : exact;
}

// Whether process `pid` holds one of the sockets `inodes` among its open
// descriptors.
bool holds_socket(long pid, const std::set<std::string>& inodes) {
    if (inodes.empty()) return false;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
        if (link_error || target.compare(0, 8, "socket:[") != 0 || target.back() != ']') continue;
        if (inodes.count(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

// The master that the diagnosis attributes to the instance and that serves
// the recorded control endpoint, or none.
const process_evidence* endpoint_master(const diagnosis& d, const boost::optional<tcp::endpoint>& address) {
    std::vector<const process_evidence*> masters;
    for (const auto& p : d.processes)
        if (p.role == "master" && p.alive && p.verdict == process_verdict::instance) masters.push_back(&p);
    if (masters.empty() || !d.connected) return nullptr;
    // A master that answered the ping named itself (its ID in its own PID
    // namespace, when it lives in another).
    if (d.answered && d.answer_pid) {
        const long answering = detail::answering_master(d, *d.answer_pid);
        for (const process_evidence* p : masters)
            if (p->pid == answering) return p;
        return nullptr;
    }
    // A master that accepted the connection and said nothing: the socket
    // that receives connections to the recorded endpoint must be one of its
    // own. A record copied from another instance names that instance's
    // server, which a stop command must never reach.
    if (!address) return nullptr;
    const std::set<std::string> inodes = listening_inodes(*address);
    for (const process_evidence* p : masters)
        if (holds_socket(p->pid, inodes)) return p;
    return nullptr;
}

}  // namespace

boost::optional<long> addressed_master(const diagnosis& d) {
    if (d.answer_pid) return detail::answering_master(d, *d.answer_pid);
    return d.master_pid;
}

ladder_outcome stop_ladder(const diagnosis& d, bool force, const steady_clock::time_point& deadline) {
    return stop_ladder(d, force, deadline, recovery_observer());
}

ladder_outcome stop_ladder(const diagnosis& d, bool force, const steady_clock::time_point& deadline,
                           const recovery_observer& observer) {
    ladder_outcome out;
    // The stop command goes to the recorded endpoint only when it is the
    // instance's own master that listens there (a wedged one may still obey).
    // The recorded endpoint, read as an address once for both the check and
    // the command.
    const auto address = detail::control_address(d);
    if (const process_evidence* master = endpoint_master(d, address)) {
        out.stop_sent = true;
        out.reply = detail::send_stop(*address, deadline);
        if (observer) {
            recovery_step step;
            step.what = recovery_step::kind::stop_sent;
            step.pid = master->pid;
            step.role = master->role;
            step.verdict = verdict_name(master->verdict);
            step.process_name = master->name ? *master->name : master->expected_name;
            step.note = *d.control_endpoint;
            observer(step);
        }
        if (out.reply.answered && wait_for_exit({master->pid}, deadline).empty()) out.stopped = true;
    }
    // What the server removed meanwhile, and what is left, is looked at anew.
    out.after = diagnose(d.root, steady_clock::now());
    if (out.stopped && detail::live_of_instance(out.after).empty()) {
        // It removed its own records on the way out; what it left is deleted.
        out.plan = plan_recovery(out.after, recovery_kind::purge, false);
        try {
            out.recovery.deleted = purge_files(out.after, false, observer);
        } catch (const run_files_kept_error& e) {
            out.recovery.deleted = e.deleted();
            out.recovery.files_kept = true;
            out.recovery.kept_reason = e.what();
        }
        return out;
    }
    out.plan = plan_recovery(out.after, recovery_kind::kill, force);
    out.recovery = carry_out(out.after, out.plan, deadline, observer);
    return out;
}

}  // namespace instance
}  // namespace tav
