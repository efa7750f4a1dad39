// The host check: the rule that decides whether a last-started file
// describes this machine, which Controller::host_check applies to the
// instance's own last-started file.
//
// Thread rules: a pure function.
#ifndef TAV_INSTANCE_SRC_HOST_CHECK_HPP
#define TAV_INSTANCE_SRC_HOST_CHECK_HPP

#include <string>

namespace tav {
namespace instance {

// Whether `recorded` (a last-started file's content) matches `signature`
// (this machine's host signature): equal byte for byte, or at least three
// common pieces when both are split at every line feed (empty pieces kept,
// each piece counted as often as it occurs in both).
bool host_signature_matches(const std::string& signature, const std::string& recorded);

}  // namespace instance
}  // namespace tav

#endif
