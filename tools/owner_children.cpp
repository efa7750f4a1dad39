// Acting as a root's owner: each root opened once and its identity decided
// from its descriptor, taken for the whole run when one serves every root,
// else each root worked on in a forked child as its owner, bounded in time.
#include "tool.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include <tav/util/unique_fd.hpp>

#include "output.hpp"

namespace zel {

tool::opened_root* tool::open_root(const std::string& root_text) {
    const auto known = opened_.find(root_text);
    if (known != opened_.end()) return &known->second;
    opened_root o;
    try {
        o.folder = std::make_shared<tav::instance::instance_root>(tav::util::upath(root_text));
    } catch (const std::system_error&) {
        return nullptr;
    }
    try {
        o.identity = tav::instance::owner_of(*o.folder);
    } catch (const std::exception& e) {
        o.error = failure_message(e);
    }
    return &opened_.emplace(root_text, std::move(o)).first->second;
}

const tool::opened_root* tool::find_root(const std::string& root_text) const {
    const auto known = opened_.find(root_text);
    return known == opened_.end() ? nullptr : &known->second;
}

std::string tool::path_refusal(const std::string& root_text) const {
    const opened_root* o = find_root(root_text);
    if (!decided_by_root_ || !o) return std::string();
    const std::string why = o->folder->path_refusal(::geteuid());
    return why.empty() ? why
                       : "refusing to act on " + o->folder->path().native() + " as root decided: " + why +
                             ". Act on an instance whose path only root and its owner may change.";
}

namespace {

// "user NAME (uid U, gid G)", or "uid U (gid G)" without a name.
std::string identity_text(const tav::instance::owner_identity& id) {
    const std::string uid = "uid " + std::to_string(id.uid), gid = "gid " + std::to_string(id.gid);
    return id.user.empty() ? uid + " (" + gid + ")" : "user " + id.user + " (" + uid + ", " + gid + ")";
}

}  // namespace

void tool::take_identity(const std::string& root_text) {
    tav::instance::owner_identity id;
    if (opened_root* o = open_root(root_text)) {
        if (!o->identity) throw std::runtime_error(o->error);
        // The decision made from the descriptor; the path is checked to
        // lead there still, with the identity taken.
        id = tav::instance::act_as(*o->identity, *o->folder);
    } else {
        // No folder there yet (or none that opens): the caller's own
        // identity, and the tool reports the root.
        id = tav::instance::act_as_owner(tav::util::upath(root_text));
    }
    acting_ = id;
    if (!id.changed) return;
    step("acting as " + terminal_text(identity_text(id)) + ", the owner of " + terminal_text(absolute_root()));
}

void tool::take_identities() {
    if (keep_identity_) {
        for (const auto& r : roots_) open_root(r);
        identity_per_root_ = true;
        return;
    }
    if (roots_.size() <= 1) {
        take_identity(root_);
        return;
    }
    // Every root is opened, and its identity decided, once and first.
    for (const auto& r : roots_) open_root(r);
    // One identity serves every root only when each asks for the same.
    tav::instance::owner_identity own;
    own.uid = ::geteuid();
    own.gid = ::getegid();
    boost::optional<tav::instance::owner_identity> first;
    for (const auto& r : roots_) {
        const opened_root* o = open_root(r);
        if (o && !o->identity) {
            // The root whose identity cannot be told is reported by for_root.
            identity_per_root_ = true;
            return;
        }
        const tav::instance::owner_identity id = o ? *o->identity : own;
        if (!first) first = id;
        if (id.changed != first->changed || id.uid != first->uid || id.gid != first->gid) {
            identity_per_root_ = true;
            return;
        }
    }
    take_identity(roots_.front());
}

int tool::for_root(const std::string& root, std::string& handed_back,
                   const std::function<int(std::string&)>& work) {
    handed_back.clear();
    child_late_ = false;
    const auto refuse = [&](const std::string& message) {
        err_line(terminal_lines(message));
        if (json_) write_envelope(root, failure_exit_, values_);
        return failure_exit_;
    };
    const opened_root* o = find_root(root);
    if (!identity_per_root_ || !o || !o->identity || !o->identity->changed) {
        if (o && !o->identity && identity_per_root_) return refuse(o->error);
        // Worked on here, with this process's identity: the path must
        // still lead to the folder decided on.
        if (root != roots_.front() || identity_per_root_) {
            const std::string why = path_refusal(root);
            if (!why.empty()) return refuse(why);
        }
        return work(handed_back);
    }
    return in_child_as_owner(root, *o, handed_back, work);
}

int tool::in_child_as_owner(const std::string& root, const opened_root& opened, std::string& handed_back,
                            const std::function<int(std::string&)>& work) {
    // What is buffered now would otherwise be written twice.
    std::cout.flush();
    std::cerr.flush();
    // The child writes what it hands back to the pipe; its end closing is
    // the end of the answer.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    tav::util::unique_fd from_child(ends[0]), to_parent(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        from_child.reset();
        int code = failure_exit_;
        envelope_written_ = false;
        try {
            // The decision this process made, on the folder it opened: the
            // child takes it as it is and decides nothing again.
            const auto id = tav::instance::act_as(*opened.identity, *opened.folder);
            acting_ = id;
            step("acting as " + terminal_text(identity_text(id)) + ", the owner of " +
                 terminal_text(opened.folder->path().native()));
            code = work(handed_back);
        } catch (const std::exception& e) {
            err_line(terminal_lines(failure_message(e)));
        } catch (...) {
            err_line(name_ + ": unknown error");
        }
        if (json_ && !envelope_written_) write_envelope(root, code, values_);
        for (std::size_t done = 0; done < handed_back.size();) {
            const ssize_t n = ::write(to_parent.get(), handed_back.data() + done, handed_back.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        code = checked_standard_output(name_, code, failure_exit_);
        std::cerr.flush();
        ::_exit(code);
    }
    to_parent.reset();
    // The child runs with the owner's real user ID, so the owner may stop
    // it: its answer is awaited until the limit (and a grace) at most.
    const auto grace = std::chrono::seconds(2);
    const bool bounded = static_cast<bool>(child_limit_);
    const auto until = std::chrono::steady_clock::now() + (bounded ? *child_limit_ + grace : grace);
    bool late = false;
    char buf[512];
    for (;;) {
        if (bounded) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            struct pollfd p = {from_child.get(), POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count()) + 1) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                late = true;
                break;
            }
        }
        const ssize_t n = ::read(from_child.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        handed_back.append(buf, static_cast<std::size_t>(n));
    }
    from_child.reset();
    int status = 0;
    if (late) {
        // Not reaped yet, so the PID is still this child's.
        ::kill(pid, SIGKILL);
        handed_back.clear();
    } else if (bounded) {
        // The pipe closed; the exit itself is awaited within the limit too.
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= until) {
                late = true;
                ::kill(pid, SIGKILL);
                handed_back.clear();
                break;
            }
            ::usleep(5000);
        }
    }
    if (!bounded || late) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    child_late_ = late;
    if (late) {
        const double limit = std::chrono::duration<double>(*child_limit_ + grace).count();
        char limit_text[32];
        std::snprintf(limit_text, sizeof limit_text, "%g", limit);
        err_line(name_ + ": " + terminal_text(root) + ": unknown: the work on it as its owner (pid " + std::to_string(pid) +
                 ") did not end within " + limit_text + " s (the timeout and a grace of " +
                 std::to_string(grace.count()) + " s); it was killed");
        if (json_) write_envelope(root, failure_exit_, values_);
        return failure_exit_;
    }
    // The child wrote the root's JSON object.
    if (json_) envelope_written_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    err_line(name_ + ": the work on " + root + " as its owner ended by signal " +
             std::to_string(WTERMSIG(status)));
    return failure_exit_;
}

}  // namespace zel
