// The XML reader on any text: every failure is a "Line" error, and a document that reads is
// written, read again and written again to the same text. (Models may differ where a dropped
// comment split a text in two: written, the two pieces are one text.)
#include "FuzzCheck.h"
#include "XMLDoc.h"

#include <sstream>

namespace {

std::string written(const XMLDoc& doc)
{
    std::ostringstream out;
    doc.Write(out);
    return out.str();
}

} // namespace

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
    const std::string text = written(*doc);
    std::istringstream again(text);
    const std::unique_ptr<XMLDoc> reread = ReadXmlDocument(again, error);
    FUZZ_CHECK(reread);
    FUZZ_CHECK(written(*reread) == text);
    return 0;
}
