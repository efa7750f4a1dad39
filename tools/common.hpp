// What a tool's main uses of the tools layer, in one include: the command
// line and the run (tool.hpp), the output (output.hpp), the run's deadline
// (timeouts.hpp), files and paths (files.hpp), the instance's places
// (places.hpp), the audit session (audit_session.hpp), the exit codes and
// the JSON values.
//
// Thread rules: those of the headers it includes.
#ifndef ZEL_TOOLS_COMMON_HPP
#define ZEL_TOOLS_COMMON_HPP

#include "audit_session.hpp"
#include "exit_codes.hpp"
#include "files.hpp"
#include "json.hpp"
#include "output.hpp"
#include "places.hpp"
#include "timeouts.hpp"
#include "tool.hpp"

#endif
