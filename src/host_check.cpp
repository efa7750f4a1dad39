// The host check: whether the instance was last started on this machine,
// by the rule that compares its last-started file with this machine's host
// signature.
#include "host_check.hpp"

#include <tav/instance/Controller.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include <tav/i18n/convert.hpp>
#include <tav/util/upath.hpp>

#include "host_signature_cache.hpp"
#include "input_file.hpp"

namespace tav {
namespace instance {

namespace {

// The largest last-started file that is compared; a host signature has a
// line per network interface, well under this.
constexpr std::size_t max_last_started_size = 1024 * 1024;

// The pieces of `text` between line feeds. Empty pieces are kept: a text
// ending with a line feed has a final empty piece, an empty text is one
// empty piece.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type lf = text.find('\n', start);
        if (lf == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

// An output iterator that only counts what is written through it.
struct counting_iterator {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    std::size_t* count;
    counting_iterator& operator*() { return *this; }
    counting_iterator& operator++() { return *this; }
    counting_iterator operator++(int) { return *this; }
    template <class T>
    counting_iterator& operator=(const T&) {
        ++*count;
        return *this;
    }
};

}  // namespace

bool host_signature_matches(const std::string& signature, const std::string& recorded) {
    if (signature == recorded) return true;
    std::vector<std::string> ours = split_lines(signature);
    std::vector<std::string> theirs = split_lines(recorded);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    // A sorted-range intersection counts a piece min(m, n) times.
    std::size_t common = 0;
    std::set_intersection(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                          counting_iterator{&common});
    return common >= 3;
}

bool Controller::host_check() {
    // The host name query may throw; that reaches the caller.
    const std::string signature = detail::this_host_signature();

    // The file is a few hundred bytes. One that cannot be opened, is not a
    // regular file (a FIFO would stall the tool, a device feed it without
    // end) or is larger than any host signature counts as missing.
    std::string recorded;
    bool whole = false;
    if (!detail::read_regular_file_start(root_ / i18n::utf8_to_ustring(".zel_last_started"),
                                         max_last_started_size, recorded, whole) ||
        !whole)
        recorded.clear();

    return host_signature_matches(signature, recorded);
}

}  // namespace instance
}  // namespace tav
