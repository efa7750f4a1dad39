// The exception of the XML main configuration reader, with the place of
// the fault.
#include <tav/instance/main_config.hpp>

namespace tav {
namespace instance {

// Keeps the place and reason of a fault in one constant block behind a shared pointer, so copying
// the exception copies no strings; references from the accessors last while a copy lives.
struct main_config_error::details {
    upath file;
    std::string reason;
    unsigned long line;
    unsigned long column;
};

// `what` is stored as given, not composed from the other arguments.
main_config_error::main_config_error(const std::string& what, const upath& file, const std::string& reason,
                                     unsigned long line, unsigned long column)
    : std::runtime_error(what), details_(std::make_shared<const details>(details{file, reason, line, column})) {}

const upath& main_config_error::file() const noexcept { return details_->file; }

unsigned long main_config_error::line() const noexcept { return details_->line; }

unsigned long main_config_error::column() const noexcept { return details_->column; }

const std::string& main_config_error::reason() const noexcept { return details_->reason; }

std::string main_config_error::located() const {
    std::string text = details_->file.utf8();
    if (details_->line != 0) {
        text += ":" + std::to_string(details_->line);
        if (details_->column != 0) text += ":" + std::to_string(details_->column);
    }
    return text + ": " + details_->reason;
}

}  // namespace instance
}  // namespace tav
