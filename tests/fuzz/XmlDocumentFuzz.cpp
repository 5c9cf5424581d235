// The XML reader on any text: every failure is a "Line" error, and a document that reads is
// written and read again; from then on writing and reading change nothing. (The first writing may
// differ from the second where a dropped comment split a text in two: written, the two pieces
// become one text, whose layout differs, e.g. a blank that began the second piece.)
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
    std::istringstream first(written(*doc));
    const std::unique_ptr<XMLDoc> reread = ReadXmlDocument(first, error);
    FUZZ_CHECK(reread);
    const std::string text = written(*reread);
    std::istringstream second(text);
    const std::unique_ptr<XMLDoc> again = ReadXmlDocument(second, error);
    FUZZ_CHECK(again);
    FUZZ_CHECK(written(*again) == text);
    return 0;
}
