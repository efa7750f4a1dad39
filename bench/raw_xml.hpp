// The XML library alone, as the raw side of the XML benchmarks: one DOM
// parser kept for the whole run, configured as the main configuration
// reader configures its own; each parse drops the previous document.
// The XML library must be initialised while the parser lives.
#ifndef QOZEL_BENCH_RAW_XML_HPP
#define QOZEL_BENCH_RAW_XML_HPP

#include <string>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLString.hpp>

namespace qozel_bench {

// Holds one initialisation of the XML library.
struct xml_library {
    xml_library() { xercesc::XMLPlatformUtils::Initialize(); }
    ~xml_library() { xercesc::XMLPlatformUtils::Terminate(); }
    xml_library(const xml_library&) = delete;
    xml_library& operator=(const xml_library&) = delete;
};

class raw_xml_parser {
public:
    raw_xml_parser() {
        security_.setEntityExpansionLimit(10000);
        parser_.setValidationScheme(xercesc::XercesDOMParser::Val_Always);
        parser_.setDoNamespaces(true);
        parser_.setDoSchema(true);
        parser_.setLoadExternalDTD(true);
        parser_.setErrorHandler(&handler_);
        parser_.setXMLEntityResolver(&resolver_);
        parser_.setDisableDefaultEntityResolution(true);
        parser_.setLoadSchema(false);
        parser_.setSecurityManager(&security_);
    }
    raw_xml_parser(const raw_xml_parser&) = delete;
    raw_xml_parser& operator=(const raw_xml_parser&) = delete;

    // Parses the file and returns its document (valid until the next parse).
    const xercesc::DOMDocument* parse(const XMLCh* file) {
        parser_.resetDocumentPool();
        parser_.parse(xercesc::LocalFileInputSource(file));
        return parser_.getDocument();
    }

private:
    class empty_resolver : public xercesc::XMLEntityResolver {
    public:
        xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier*) override {
            static const XMLByte nothing[1] = {0};
            static const XMLCh id[] = {u'x', 0};
            return new xercesc::MemBufInputSource(nothing, 0, id, false);
        }
    };

    xercesc::HandlerBase handler_;
    empty_resolver resolver_;
    xercesc::SecurityManager security_;
    xercesc::XercesDOMParser parser_;
};

// A file name in the XML library's text, released when it goes.
class xml_file_name {
public:
    explicit xml_file_name(const std::string& name) : text_(xercesc::XMLString::transcode(name.c_str())) {}
    ~xml_file_name() { xercesc::XMLString::release(&text_); }
    xml_file_name(const xml_file_name&) = delete;
    xml_file_name& operator=(const xml_file_name&) = delete;
    const XMLCh* get() const { return text_; }

private:
    XMLCh* text_;
};

}  // namespace qozel_bench

#endif
