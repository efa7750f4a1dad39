// The XML main configuration reader: parses config/main_config with the XML
// library into a DOM and walks a fixed set of elements into an argument list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLEntityDecl.hpp>
#include <xercesc/framework/XMLValidator.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLExceptMsgs.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>

#include <tav/i18n/convert.hpp>
#include <tav/instance/main_config.hpp>
#include <tav/util/unique_fd.hpp>

#include "xml_config_parser.hpp"

namespace tav {
namespace instance {

namespace {

using i18n::ascii_to_ustring;

// At most this many entity references are expanded in one document; a
// configuration needs a handful, a nested-entity bomb needs billions.
constexpr XMLSize_t entity_expansion_limit = 10000;

// The XML library's text as UTF-8 (a null text is empty).
std::string xml_to_utf8(const XMLCh* text) {
    return text == nullptr ? std::string() : i18n::ustring_to_utf8(std::u16string(text));
}

// One initialisation of the XML library held for the rest of the process,
// taken on the first read. The library counts initialisations, so while this
// one is held the Initialize and Terminate of every read only move the
// counter instead of building up and tearing down the library each time
// (about two milliseconds, many times a small parse).
//
// The hold is released by a namespace-scope object that exists from the
// moment the library is loaded, so its destructor runs after the static
// destructors and exit handlers of everything loaded or registered later:
// every read, including a read made from a tool's own exit handler, happens
// while the hold is still there. (Initialising the XML library again during
// exit is not safe: its network layer's crypto library may already have
// cleaned up by then.)
std::once_flag hold_once;
bool hold_taken = false;

void hold_xml_library_for_process() {
    std::call_once(hold_once, [] {
        try {
            xercesc::XMLPlatformUtils::Initialize();
            hold_taken = true;
        } catch (...) {
            // The read's own Initialize reports the failure.
        }
    });
}

class process_hold_release {
public:
    ~process_hold_release() {
        if (!hold_taken) return;
        hold_taken = false;
        try {
            xercesc::XMLPlatformUtils::Terminate();
        } catch (...) {
        }
    }
};
const process_hold_release release_at_exit;

// Resolves every external entity, external DTD subset and schema to empty
// text, so that a document cannot make the reader open other files or
// network connections; a document with a DOCTYPE still parses.
class empty_entity_resolver : public xercesc::XMLEntityResolver {
public:
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override {
        static const XMLByte nothing[1] = {0};
        const XMLCh* id = resource == nullptr ? nullptr : resource->getSystemId();
        static const XMLCh no_id[] = {0};
        return new xercesc::MemBufInputSource(nothing, 0, id == nullptr ? no_id : id, false);
    }
};

// The file being parsed, read through a descriptor of its own: the native
// name reaches the system byte for byte (the XML library's own file input
// converts it to its text and back, which loses bytes that are not UTF-8,
// and reads anything by a name that looks like a URL over the network), and
// only a regular file is read (never waiting on a FIFO or reading a device).
class native_file_stream : public xercesc::BinInputStream {
public:
    explicit native_file_stream(util::unique_fd fd) : fd_(std::move(fd)) {}
    native_file_stream(const native_file_stream&) = delete;
    native_file_stream& operator=(const native_file_stream&) = delete;

    XMLFilePos curPos() const override { return position_; }

    XMLSize_t readBytes(XMLByte* const to, const XMLSize_t most) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), to, most);
            if (n >= 0) {
                position_ += static_cast<XMLFilePos>(n);
                return static_cast<XMLSize_t>(n);
            }
            if (errno != EINTR) {
                ThrowXML(xercesc::XMLPlatformUtilsException, xercesc::XMLExcepts::File_CouldNotReadFromFile);
            }
        }
    }

    const XMLCh* getContentType() const override { return nullptr; }

private:
    util::unique_fd fd_;
    XMLFilePos position_ = 0;
};

class native_file_source : public xercesc::InputSource {
public:
    explicit native_file_source(const upath& path)
        : xercesc::InputSource(path.ustring().c_str()), native_(path.native()) {}

    // Null (which the parser reports as a file it cannot open) when the
    // file cannot be opened or is not a regular file; open_failure() then
    // says why, as the system tells it where it can.
    xercesc::BinInputStream* makeStream() const override {
        util::unique_fd fd(::open(native_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) {
            open_failure_ = std::strerror(errno);
            return nullptr;
        }
        struct stat st;
        const bool known = ::fstat(fd.get(), &st) == 0;
        if (!known || !S_ISREG(st.st_mode)) {
            // A folder opens for reading on Linux; its reason is the one
            // reading it would give.
            open_failure_ = known && S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
            return nullptr;
        }
        // The allocation comes before the descriptor is moved into the
        // stream, so a failed one leaves it here to be closed.
        return new native_file_stream(std::move(fd));
    }

    // Why the file could not be opened as a document ("Permission denied",
    // "Is a directory", "not a regular file"); empty when it was.
    const std::string& open_failure() const { return open_failure_; }

private:
    std::string native_;
    mutable std::string open_failure_;
};

// The size of what is at `file`, a link followed (0 for a folder); throws
// when nothing is there: a link that leads nowhere is no configuration file
// either.
std::size_t existing_size(const upath& file) {
    struct stat st;
    if (::stat(file.native().c_str(), &st) != 0) {
        const int err = errno;
        throw main_config_error("failed to open the config file " + file.utf8(), file, std::strerror(err));
    }
    return S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// The DOM parser, noting the first external entity that the document's
// content refers to. The entity resolver gives such an entity no text, so a
// document that relies on one would read as if its value were missing; the
// reader refuses it instead, once the parse is over (nothing is thrown
// through the XML library's scanner).
class entity_guarded_parser : public xercesc::XercesDOMParser {
public:
    entity_guarded_parser(xercesc::MemoryManager* memory, bool note_places)
        : xercesc::XercesDOMParser(nullptr, memory, nullptr), note_places_(note_places) {}

    // Notes where the new element's start tag ends, when asked to: the
    // scanner has just read past it. An empty element is closed again at
    // once, so its node is then the last child of the current one.
    void startElement(const xercesc::XMLElementDecl& declaration, const unsigned int url_id, const XMLCh* const prefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attributes, const XMLSize_t count,
                      const bool is_empty, const bool is_root) override {
        xercesc::XercesDOMParser::startElement(declaration, url_id, prefix, attributes, count, is_empty, is_root);
        if (!note_places_) return;
        const xercesc::Locator* at = getScanner() == nullptr ? nullptr : getScanner()->getLocator();
        xercesc::DOMNode* current = getCurrentNode();
        const xercesc::DOMNode* element = is_empty ? (current == nullptr ? nullptr : current->getLastChild()) : current;
        if (at != nullptr && element != nullptr) {
            places_[element] = {static_cast<unsigned long>(at->getLineNumber()),
                                static_cast<unsigned long>(at->getColumnNumber())};
        }
    }

    // Where the start tag of a noted element ends; none for another node.
    boost::optional<std::pair<unsigned long, unsigned long>> place_of(const xercesc::DOMNode* node) const {
        const auto found = places_.find(node);
        if (found == places_.end()) return boost::none;
        return found->second;
    }

    void startEntityReference(const xercesc::XMLEntityDecl& entity) override {
        if (entity.isExternal() && !external_reference_) {
            external_reference_ = true;
            external_name_ = xml_to_utf8(entity.getName());
        }
        xercesc::XercesDOMParser::startEntityReference(entity);
    }

    // Whether the content referred to an external entity, and its name.
    bool refers_to_external_entity() const { return external_reference_; }
    const std::string& external_entity_name() const { return external_name_; }

private:
    bool external_reference_ = false;
    std::string external_name_;
    bool note_places_;
    std::unordered_map<const xercesc::DOMNode*, std::pair<unsigned long, unsigned long>> places_;
};

// The memory one parse may take: the document tree of an ordinary file is a
// small multiple of its size, while a few kilobytes of entity definitions
// referenced a few thousand times (within the expansion limit) would expand
// to gigabytes.
std::size_t memory_budget(std::size_t size) {
    constexpr std::size_t base = std::size_t(64) << 20;
    constexpr std::size_t per_byte = 64;
    if (size > (SIZE_MAX - base) / per_byte) return SIZE_MAX;
    return base + size * per_byte;
}

// A group of element children is walked with first child / next sibling:
// the node list's item(i) walks from the first child each time.
const xercesc::DOMNode* first_child(const xercesc::DOMNode* node) {
    return node == nullptr ? nullptr : node->getFirstChild();
}

bool is_element(const xercesc::DOMNode* node) {
    return node->getNodeType() == xercesc::DOMNode::ELEMENT_NODE;
}

// Whether a node's name equals `name`, code unit by code unit.
bool has_name(const xercesc::DOMNode* node, const std::u16string& name) {
    const XMLCh* own = node->getNodeName();
    return (own == nullptr ? std::u16string_view() : std::u16string_view(own)) == name;
}

std::u16string node_name(const xercesc::DOMNode* node) {
    const XMLCh* own = node->getNodeName();
    return own == nullptr ? std::u16string() : std::u16string(own);
}

}  // namespace

// ---------------------------------------------------------------------------

// The memory manager of one parse. Allocations beyond the budget fail as the
// XML library's out-of-memory condition, which ends the parse. Every block
// still allocated when the manager goes is freed then: the library drops a
// few of its own objects on some paths (a document with an external DTD
// subset, a file that cannot be read, an interrupted parse), and nothing it
// allocated for one parser outlives that parser.
class parse_memory : public xercesc::MemoryManager {
public:
    explicit parse_memory(std::size_t budget) : budget_(budget) { blocks_.prev = blocks_.next = &blocks_; }

    ~parse_memory() override {
        for (block* b = blocks_.next; b != &blocks_;) {
            block* next = b->next;
            ::operator delete(b);
            b = next;
        }
    }

    parse_memory(const parse_memory&) = delete;
    parse_memory& operator=(const parse_memory&) = delete;

    xercesc::MemoryManager* getExceptionMemoryManager() override {
        return xercesc::XMLPlatformUtils::fgMemoryManager;
    }

    void* allocate(XMLSize_t size) override {
        if (size > budget_ - used_ || size > SIZE_MAX - sizeof(block)) {
            exceeded_ = true;
            throw xercesc::OutOfMemoryException();
        }
        block* b;
        try {
            b = static_cast<block*>(::operator new(sizeof(block) + size));
        } catch (const std::bad_alloc&) {
            throw xercesc::OutOfMemoryException();
        }
        b->size = size;
        b->prev = &blocks_;
        b->next = blocks_.next;
        blocks_.next->prev = b;
        blocks_.next = b;
        used_ += size;
        return b + 1;
    }

    void deallocate(void* p) override {
        if (p == nullptr) return;
        block* b = static_cast<block*>(p) - 1;
        b->prev->next = b->next;
        b->next->prev = b->prev;
        used_ -= b->size;
        ::operator delete(b);
    }

    // Whether an allocation was refused for the budget.
    bool exceeded() const { return exceeded_; }

private:
    // Each allocation is preceded by its link in the list of live blocks;
    // the alignment keeps what follows aligned for any type.
    struct alignas(std::max_align_t) block {
        block* prev;
        block* next;
        std::size_t size;
    };

    block blocks_;  // the list's head
    const std::size_t budget_;
    std::size_t used_ = 0;
    bool exceeded_ = false;
};

void option_sink::operator()(const std::u16string& name,
                             const boost::optional<std::u16string>& value) const {
    arguments_->push_back(ascii_to_ustring("--") + name);
    if (value && !value->empty()) arguments_->push_back(*value);
}

xml_library_use::xml_library_use() {
    hold_xml_library_for_process();
    std::string message;
    try {
        xercesc::XMLPlatformUtils::Initialize();
        return;
    } catch (const xercesc::XMLException& e) {
        // The exception's text is copied here; the exception itself must be
        // gone before anything terminates the library.
        message = xml_to_utf8(e.getMessage());
    }
    throw std::runtime_error("xerces-c initialization error: " + message);
}

xml_library_use::~xml_library_use() {
    try {
        xercesc::XMLPlatformUtils::Terminate();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------

XmlConfigParser::XmlConfigParser(const upath& file, bool note_places) : path_(file) {
    const std::size_t size = existing_size(path_);
    error_handler_.reset(new xercesc::HandlerBase());
    if (!error_handler_) throw std::runtime_error("XmlConfigParser failed to create ErrorHandler");
    entity_resolver_.reset(new empty_entity_resolver());
    security_manager_.reset(new xercesc::SecurityManager());
    security_manager_->setEntityExpansionLimit(entity_expansion_limit);
    memory_.reset(new parse_memory(memory_budget(size)));
    auto* parser = new entity_guarded_parser(memory_.get(), note_places);
    parser_.reset(parser);
    if (!parser_) throw std::runtime_error("XmlConfigParser failed to create XercesDomParser");

    parser_->setValidationScheme(xercesc::XercesDOMParser::Val_Always);
    parser_->setDoNamespaces(true);
    parser_->setDoSchema(true);
    // Ignored while validation is always on; the resolver keeps the DTD
    // from being fetched.
    parser_->setLoadExternalDTD(true);
    parser_->setErrorHandler(error_handler_.get());
    parser_->setXMLEntityResolver(entity_resolver_.get());
    parser_->setDisableDefaultEntityResolution(true);
    parser_->setLoadSchema(false);
    parser_->setSecurityManager(security_manager_.get());

    // Each failure's text is copied inside its handler and thrown after it,
    // as a std::runtime_error: no exception of the XML library may outlive
    // the library's termination, which the members' destruction performs.
    // Not a static std::string: reads may run from static destructors.
    // A syntax error keeps its line and column; a file that cannot be
    // opened as a document gives the system's reason.
    const std::string prefix = "failed to parse the main config file";
    std::string reason;
    unsigned long line = 0;
    unsigned long column = 0;
    const native_file_source source(path_);
    try {
        parser_->parse(source);
        if (parser_->getDocument() == nullptr) {
            throw std::runtime_error("invalid config file " + path_.utf8());
        }
        if (parser->refers_to_external_entity()) {
            throw std::runtime_error("the document refers to the external entity '" +
                                     parser->external_entity_name() + "', and external entities are not read");
        }
        return;
    } catch (const xercesc::SAXParseException& e) {
        reason = xml_to_utf8(e.getMessage());
        line = static_cast<unsigned long>(e.getLineNumber());
        column = static_cast<unsigned long>(e.getColumnNumber());
    } catch (const xercesc::SAXException& e) {
        reason = xml_to_utf8(e.getMessage());
    } catch (const xercesc::XMLException& e) {
        reason = xml_to_utf8(e.getMessage());
    } catch (const xercesc::DOMException& e) {
        reason = xml_to_utf8(e.getMessage());
    } catch (const std::runtime_error& e) {
        reason = e.what();
    } catch (const xercesc::OutOfMemoryException&) {
        if (memory_->exceeded()) reason = "the document takes more memory than a main configuration may";
    } catch (const abi::__forced_unwind&) {
        throw;  // thread cancellation must run to its end
    } catch (...) {
    }
    const std::string what = reason.empty() ? prefix : prefix + ": " + reason;
    if (!source.open_failure().empty()) {
        // The XML library's own text for this names no reason: the system's
        // reason ("Permission denied", "Is a directory") is told instead.
        reason = source.open_failure();
    } else if (reason.empty()) {
        reason = "cannot parse it";
    }
    throw main_config_error(what, path_, reason, line, column);
}

XmlConfigParser::~XmlConfigParser() = default;

const xercesc::DOMDocument* XmlConfigParser::document() const { return parser_->getDocument(); }

boost::optional<std::pair<unsigned long, unsigned long>> XmlConfigParser::start_tag_end(
    const xercesc::DOMNode* element) const {
    return static_cast<const entity_guarded_parser&>(*parser_).place_of(element);
}

// ---------------------------------------------------------------------------

const xercesc::DOMElement* find_child_element(const xercesc::DOMNode* parent,
                                              const std::u16string& name) {
    for (const xercesc::DOMNode* child = first_child(parent); child != nullptr;
         child = child->getNextSibling()) {
        if (is_element(child) && has_name(child, name)) {
            return static_cast<const xercesc::DOMElement*>(child);
        }
    }
    return nullptr;
}

boost::optional<std::u16string> text_value(const xercesc::DOMNode* element) {
    for (const xercesc::DOMNode* child = first_child(element); child != nullptr;
         child = child->getNextSibling()) {
        if (child->getNodeType() == xercesc::DOMNode::TEXT_NODE) {
            const XMLCh* value = child->getNodeValue();
            return value == nullptr ? std::u16string() : std::u16string(value);
        }
    }
    return boost::none;
}

std::u16string attribute_value(const xercesc::DOMElement* element, const std::u16string& name) {
    const XMLCh* value = element->getAttribute(name.c_str());
    return value == nullptr ? std::u16string() : std::u16string(value);
}

void emit_child_option(const xercesc::DOMNode* parent, const std::u16string& child_name,
                       const std::u16string& option_name, const option_sink& sink) {
    if (const xercesc::DOMElement* child = find_child_element(parent, child_name)) {
        sink(option_name, text_value(child));
    }
}

void emit_option_group(const xercesc::DOMNode* root, const std::u16string& group_name,
                       bool prefixed, const option_sink& sink) {
    const xercesc::DOMElement* group = find_child_element(root, group_name);
    if (group == nullptr) return;
    const std::u16string joint = group_name + ascii_to_ustring("-");
    for (const xercesc::DOMNode* child = group->getFirstChild(); child != nullptr;
         child = child->getNextSibling()) {
        if (!is_element(child)) continue;
        std::u16string name = node_name(child);
        if (prefixed && name != group_name) name = joint + name;
        sink(name, text_value(child));
    }
}

std::set<std::u16string> collect_vak_folders(const xercesc::DOMNode* root) {
    std::set<std::u16string> folders;
    const xercesc::DOMElement* vak = find_child_element(root, ascii_to_ustring("vak"));
    if (vak == nullptr) return folders;
    const std::u16string folder = ascii_to_ustring("folder");
    for (const xercesc::DOMNode* child = vak->getFirstChild(); child != nullptr;
         child = child->getNextSibling()) {
        if (is_element(child)) {
            // Folders usually come in order: trying the end first makes
            // such an insertion constant time, and costs one comparison
            // otherwise.
            folders.emplace_hint(folders.end(),
                                 attribute_value(static_cast<const xercesc::DOMElement*>(child), folder));
        }
    }
    return folders;
}

std::deque<std::u16string> collect_arguments(const XmlConfigParser& parser) {
    std::deque<std::u16string> arguments;
    const option_sink sink(arguments);
    const xercesc::DOMDocument* document = parser.document();
    const xercesc::DOMElement* top = document == nullptr ? nullptr : document->getDocumentElement();
    if (top == nullptr) return arguments;

    if (const xercesc::DOMElement* http = find_child_element(top, ascii_to_ustring("http"))) {
        if (const xercesc::DOMElement* instance = find_child_element(http, ascii_to_ustring("instance"))) {
            sink(ascii_to_ustring("http"), attribute_value(instance, ascii_to_ustring("host")) +
                                               ascii_to_ustring(":") +
                                               attribute_value(instance, ascii_to_ustring("port")));
            emit_child_option(instance, ascii_to_ustring("request-size-limit"),
                              ascii_to_ustring("request-size-limit"), sink);
            if (find_child_element(instance, ascii_to_ustring("enable-pipelinging")) != nullptr) {
                sink(ascii_to_ustring("enable-http-pipelinging"), boost::none);
            }
        }
    }

    emit_option_group(top, ascii_to_ustring("auto-deploy"), true, sink);
    emit_option_group(top, ascii_to_ustring("control"), false, sink);

    const std::u16string vak_root = ascii_to_ustring("vak-root");
    for (const std::u16string& folder : collect_vak_folders(top)) sink(vak_root, folder);

    static const char* const restart_worker_options[][2] = {
        {"restart-interval", "worker-restart-interval"},
        {"memory-trigger", "worker-memory-trigger"},
        {"memory-target", "worker-memory-target"},
        {"queue-time-trigger", "queue-time-trigger"},
        {"queue-time-target", "queue-time-target"},
    };
    if (const xercesc::DOMElement* group = find_child_element(top, ascii_to_ustring("restart-worker"))) {
        for (const auto& option : restart_worker_options) {
            emit_child_option(group, ascii_to_ustring(option[0]), ascii_to_ustring(option[1]), sink);
        }
    }

    static const char* const log_options[][2] = {
        {"severity", "log-severity"},
        {"rotation-size", "log-rotation-size"},
        {"archive-root", "log-archive-root"},
        {"archive-max-size", "log-archive-max-size"},
        {"root", "log-root"},
        {"merge-worker-streams", "merge-worker-streams"},
    };
    if (const xercesc::DOMElement* group = find_child_element(top, ascii_to_ustring("log"))) {
        for (const auto& option : log_options) {
            emit_child_option(group, ascii_to_ustring(option[0]), ascii_to_ustring(option[1]), sink);
        }
    }
    return arguments;
}

// ---------------------------------------------------------------------------

upath main_config_path(const upath& root) {
    return root / i18n::utf8_to_ustring("config") / i18n::utf8_to_ustring("main_config");
}

std::deque<std::u16string> read_xml_main_config(const upath& root) {
    const XmlConfigParser parser(main_config_path(root));
    return collect_arguments(parser);
}

}  // namespace instance
}  // namespace tav
