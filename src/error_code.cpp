// The instance error category and its five named codes.
#include <tav/instance/error_code.hpp>

namespace tav {
namespace instance {
namespace {

const char* const messages[] = {
    "success",
    "failed to open the instance version file",
    "failed to read from the instance version file",
    "the instance version file does not contain a valid version number",
    "the instance uuid file is not correctly formatted",
};

// Built when the library is loaded, destroyed when it is unloaded.
const error_code::category_type category_instance{};
const boost::system::error_code code_success(0, category_instance);
const boost::system::error_code code_version_file(1, category_instance);
const boost::system::error_code code_version_file_io(2, category_instance);
const boost::system::error_code code_version_invalid(3, category_instance);
const boost::system::error_code code_uuid_format(4, category_instance);

}  // namespace

const char* error_code::category_type::name() const noexcept {
    return "virtual const char* tav::instance::error_code::category_type::name() const";
}

std::string error_code::category_type::message(int value) const {
    if (value < 0 || value >= static_cast<int>(sizeof messages / sizeof messages[0])) return std::string();
    return messages[value];
}

const boost::system::error_code& error_code::success() { return code_success; }
const boost::system::error_code& error_code::instance_version_file_error() { return code_version_file; }
const boost::system::error_code& error_code::instance_version_file_io_error() {
    return code_version_file_io;
}
const boost::system::error_code& error_code::instance_version_invalid() { return code_version_invalid; }
const boost::system::error_code& error_code::instance_uuid_format_error() { return code_uuid_format; }
const boost::system::error_category& error_code::get_category() { return category_instance; }

}  // namespace instance
}  // namespace tav
