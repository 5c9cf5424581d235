#pragma once
// Splits XML text into tokens for the parser. Reads its stream a line at a time, counts the lines
// for error messages and bounds what it reads.

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

// A reading error: "Line " with the line number and the reason.
class XMLError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class XMLLex
{
public:
    enum Kind {
        EndOfInput = 0,
        Blank = 1,
        StartTag = 2,   // "<" and a name's first character
        EmptyEnd = 3,   // "/>"
        TagEnd = 4,     // ">"
        EndTagStart = 5, // "</"
        Name = 6,
        Equals = 7,
        String = 8,     // quoted, the quotes removed
        Content = 9,    // text: content from a non-blank character up to "<"
        PIStart = 10,   // "<?"
        PIEnd = 11,     // "?>"
        Comment = 12,   // between "<!--" and "-->"
        Declaration = 13, // between "<!" and ">"
    };
    // NextChar's value at the end of the input.
    static constexpr int End = -1;
    static constexpr std::size_t LineLength = 1023;
    static constexpr std::size_t DefaultInputLimit = 16 * 1024 * 1024;

    explicit XMLLex(std::istream& in, std::size_t inputLimit = DefaultInputLimit) : in(in), inputLimit(inputLimit) {}
    virtual ~XMLLex() = default;
    XMLLex(const XMLLex&) = delete;
    XMLLex& operator=(const XMLLex&) = delete;

    // Reads the next token; in tag mode blanks are skipped and names, "=", strings and the tag
    // ends are told apart, else runs of blanks and text are tokens.
    void NextToken(bool tagMode);
    Kind Token() const { return kind; }
    // The token's text, entity references decoded.
    const std::string& Text() const { return text; }
    int Lines() const { return lines; }
    // The next character (0-255), End at the end of the input.
    int NextChar();

private:
    [[noreturn]] void Fail(const char* reason) const;
    void PushBack(int c) { pushedBack.push_back(c); }
    // Reads the next line, or the next part of a line longer than the buffer.
    bool Refill();
    void LexBlanks(int c);
    void LexMarkup();
    void LexComment();
    void LexDeclaration(int first);
    void LexText(int first);
    void LexString(int quote);
    void LexName(int first);
    // True when c and the character after it are c and '>'; else that character is read again.
    bool FollowedByTagEnd();

    Kind kind = EndOfInput;
    std::string text;
    int lines = 0;
    std::istream& in;
    const std::size_t inputLimit;
    std::size_t inputRead = 0;
    char line[LineLength + 1] = {};
    std::size_t lineLength = 0;
    std::size_t position = 0;
    std::vector<int> pushedBack;
    bool newlinePending = false;
    // The line read last ended with its newline, so the next read starts a new line.
    bool lineEnded = true;
    bool atEnd = false;
};
