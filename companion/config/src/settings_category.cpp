// The error category of the settings library.
#include <tav/config/server_settings.hpp>

namespace tav {
namespace config {
namespace {

// Turns the numeric settings_errc values into fixed English messages through one boost error
// category, which settings_category() hands out by reference.
class category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tav.config"; }
    std::string message(int value) const override {
        switch (static_cast<settings_errc>(value)) {
            case settings_errc::unknown_option: return "unknown option";
            case settings_errc::bad_value: return "bad option value";
            case settings_errc::missing_value: return "option value missing";
            case settings_errc::duplicate_option: return "option given more than once";
            case settings_errc::invalid_settings: return "invalid settings";
        }
        // Reached for a number that matches no enumerator, since message() takes a plain int and
        // the cast checks nothing.
        return "unknown settings error";
    }
};

// Boost compares categories without an ID by address, so settings codes must share this one
// object.
const category_impl category_instance{};

}  // namespace

const boost::system::error_category& settings_category() { return category_instance; }

}  // namespace config
}  // namespace tav
