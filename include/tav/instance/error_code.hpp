// The instance error category: the codes that the identity-file readers
// return instead of throwing.
//
// Thread rules: the category and its codes are immutable once the library is
// loaded; every accessor may be called from any thread.
#ifndef TAV_INSTANCE_ERROR_CODE_HPP
#define TAV_INSTANCE_ERROR_CODE_HPP

#include <string>

#include <boost/system/error_code.hpp>

#include <tav/instance/export.hpp>

namespace tav {
namespace instance {

// The category and its five named codes, as static members.
class TAV_INSTANCE_API error_code {
public:
    // The category of the instance readers' codes.
    class TAV_INSTANCE_API category_type : public boost::system::error_category {
    public:
        // The fixed name of the category.
        const char* name() const noexcept override;

        // The short description of a code; empty for a value outside 0..4.
        std::string message(int value) const override;
    };

    // Value 0 of this category: no failure.
    static const boost::system::error_code& success();

    // Value 1: the version file could not be opened.
    static const boost::system::error_code& instance_version_file_error();

    // Value 2: the version file could not be read.
    static const boost::system::error_code& instance_version_file_io_error();

    // Value 3: the version file holds no valid version number.
    static const boost::system::error_code& instance_version_invalid();

    // Value 4: the UUID file is not correctly formatted.
    static const boost::system::error_code& instance_uuid_format_error();

    // The single instance of the category.
    static const boost::system::error_category& get_category();
};

}  // namespace instance
}  // namespace tav

#endif
