// The XML reader on any text: every failure is a "Line" error, and a document that reads is
// written and read again to the same model.
#include "FuzzCheck.h"
#include "XMLDoc.h"
#include "XmlModelText.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::string error;
    const std::unique_ptr<XMLDoc> doc = ReadXmlDocument(in, error);
    if (!doc) {
        FUZZ_CHECK(error.rfind("Line ", 0) == 0);
        return 0;
    }
    FUZZ_CHECK(doc->Root());
    std::ostringstream out;
    doc->Write(out);
    std::istringstream again(out.str());
    const std::unique_ptr<XMLDoc> reread = ReadXmlDocument(again, error);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(modelText(*reread->Root()) == modelText(*doc->Root()));
    return 0;
}
