// The evidence a recovery acts on, for a caller that holds the instance's
// loaded settings (the Controller): the records, the processes they, the PID
// files and a scan of the process table name, each judged by the identity
// rule, and the files of the run. Without the parts of a diagnosis that only
// the state needs: no ping, no HTTP query, no lock holders, no host check.
//
// Thread rules: keeps no state; any thread.
#ifndef TAV_INSTANCE_SRC_RECOVERY_EVIDENCE_HPP
#define TAV_INSTANCE_SRC_RECOVERY_EVIDENCE_HPP

#include <vector>

#include <tav/instance/diagnosis.hpp>
#include <tav/util/process.hpp>

namespace tav {
namespace instance {
namespace detail {

// The evidence of the instance at `root` with `settings` and the processes
// of `scan`, as plan_recovery() needs it; the state is left unset (stopped).
diagnosis recovery_evidence(const upath& root, const ServerSettings& settings,
                            const std::vector<util::process::facts>& scan);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
