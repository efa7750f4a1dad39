// Gathering the evidence of one instance for its diagnosis: its records,
// the processes they, the PID files, the ping and a scan of the process
// table name (each judged by the identity rule), the lock holders, the host
// check, the ping and the HTTP query, and the files of its run. The state
// is then the classification's (classification.hpp).
//
// Thread rules: no state; each call looks at the system as it is then.
#ifndef TAV_INSTANCE_SRC_EVIDENCE_HPP
#define TAV_INSTANCE_SRC_EVIDENCE_HPP

#include <tav/instance/diagnosis.hpp>

namespace tav {
namespace instance {
namespace detail {

// The host ID of the master that answered the ping with `answer`: the
// process with that ID when it is a live master, else a master of `d` whose
// ID in its own PID namespace is `answer`; `answer` when there is none.
long answering_master(const diagnosis& d, long answer);

}  // namespace detail
}  // namespace instance
}  // namespace tav

#endif
