// A seeded random sweep over the XML reader, built with AddressSanitizer and
// UndefinedBehaviorSanitizer: documents written by the library, cut, flipped and spliced with
// markup characters, and plain noise. Nothing crashes or hangs, every failure is a "Line" error,
// and whatever reads is written and read again to the same model.
#include "XMLDoc.h"
#include "XmlModelText.h"

#include <random>
#include <sstream>
#include <string>
#include <gtest/gtest.h>

namespace {

constexpr int sweeps = 3000;

// One input, as a coverage-guided fuzzer would hand it over.
void checkOneInput(const std::string& input)
{
    std::istringstream in(input);
    std::string error;
    const std::unique_ptr<XMLDoc> doc = ReadXmlDocument(in, error);
    if (!doc) {
        ASSERT_EQ(error.rfind("Line ", 0), 0u) << error;
        return;
    }
    ASSERT_TRUE(doc->Root());
    std::ostringstream out;
    doc->Write(out);
    std::istringstream again(out.str());
    const std::unique_ptr<XMLDoc> reread = ReadXmlDocument(again, error);
    ASSERT_TRUE(reread) << error << " in " << out.str();
    ASSERT_EQ(modelText(*reread->Root()), modelText(*doc->Root())) << out.str();
}

std::string writtenDocument(std::mt19937& random)
{
    XMLDoc doc;
    doc.Prolog().CreateDefaultDeclaration();
    doc.SetRoot(randomElement(random, 0));
    std::ostringstream out;
    doc.Write(out);
    return out.str();
}

std::string mutated(std::string text, std::mt19937& random)
{
    static const std::string markup = "<>/?!-=\"'& \n\r\t;#x";
    const auto at = [&](std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size)(random); };
    for (int i = std::uniform_int_distribution<int>(1, 6)(random); i > 0 && !text.empty(); --i) {
        switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: text.erase(at(text.size() - 1), 1); break;
        case 1: text.insert(at(text.size()), 1, markup[at(markup.size() - 1)]); break;
        case 2: text[at(text.size() - 1)] = static_cast<char>(at(255)); break;
        case 3: text.resize(at(text.size())); break;
        default: {
            const std::size_t from = at(text.size() - 1);
            text.insert(at(text.size()), text.substr(from, at(40)));
        }
        }
    }
    return text;
}

} // namespace

TEST(XMLParseFuzz, DamagedDocumentsFailWithALineOrReadBackStably)
{
    std::mt19937 random(8200);
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        SCOPED_TRACE(sweep);
        checkOneInput(mutated(writtenDocument(random), random));
        if (HasFatalFailure())
            return;
    }
}

TEST(XMLParseFuzz, NoiseAndDeepOrLongInputFailCleanly)
{
    std::mt19937 random(17);
    for (int sweep = 0; sweep < sweeps; ++sweep) {
        std::string noise(std::uniform_int_distribution<std::size_t>(0, 200)(random), '\0');
        for (char& c : noise)
            c = "<a></>=\"'!-?x "[std::uniform_int_distribution<int>(0, 13)(random)];
        checkOneInput(noise);
    }
    checkOneInput(std::string(100000, '<'));
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<e>";
    checkOneInput(deep);
    checkOneInput("<a>" + std::string(3 * 1024 * 1024, 'x') + "</a>");
}
