// The whole public interface of libqozel_instance.
#ifndef TAV_INSTANCE_HPP
#define TAV_INSTANCE_HPP

#include <tav/instance/Controller.hpp>
#include <tav/instance/audit.hpp>
#include <tav/instance/config_check.hpp>
#include <tav/instance/diagnosis.hpp>
#include <tav/instance/error_code.hpp>
#include <tav/instance/exceptions.hpp>
#include <tav/instance/export.hpp>
#include <tav/instance/instance_files.hpp>
#include <tav/instance/instance_mutex.hpp>
#include <tav/instance/instance_state.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/instance/owner.hpp>
#include <tav/instance/process_evidence.hpp>
#include <tav/instance/recovery.hpp>
#include <tav/instance/run_layout.hpp>
#include <tav/instance/settings.hpp>
#include <tav/instance/start_record.hpp>
#include <tav/instance/stop_ladder.hpp>
#include <tav/instance/types.hpp>
#include <tav/instance/version.hpp>

#endif
