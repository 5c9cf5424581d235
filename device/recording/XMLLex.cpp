/*
 * Splits XML text into tokens for the parser. Refill reads the stream into a buffer of at most
 * LineLength characters, counting lines for error messages and every byte against inputLimit.
 * NextChar serves characters from a pushback stack first, then the buffer, then the line's pending
 * newline. NextToken reads in two modes: in tag mode it skips blanks and recognises strings,
 * names, "=", ">", "/>" and "?>", while outside tags blanks and text become tokens of their own.
 * Markup openings are classified after "<".
 */
#include "XMLLex.h"

#include "XMLnode.h"

namespace {

bool IsBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

void XMLLex::Fail(const char* reason) const
{
    throw XMLError("Line " + std::to_string(lines) + reason);
}

bool XMLLex::Refill()
{
    lineLength = 0;
    position = 0;
    if (!in)
        return false;
    // lines counts finished lines, so it grows when the line after a newline is loaded, and
    // messages carry the number of the line being read.
    if (lineEnded)
        ++lines;
    lineEnded = false;
    while (lineLength < LineLength) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof())
            break;
        // Every byte, newlines included, counts towards one limit for the whole input.
        if (++inputRead > inputLimit)
            throw XMLError("Line " + std::to_string(lines) + ": input longer than " + std::to_string(inputLimit) + " bytes");
        if (c == '\n') {
            newlinePending = lineEnded = true;
            break;
        }
        line[lineLength++] = static_cast<char>(c);
    }
    // A longer line goes on in the next refill, without a line end in between.
    return lineLength > 0 || newlinePending;
}

int XMLLex::NextChar()
{
    // Pushed-back characters come out last in, first out, ahead of the buffer.
    if (!pushedBack.empty()) {
        const int c = pushedBack.back();
        pushedBack.pop_back();
        return c;
    }
    for (;;) {
        // Returned as unsigned char, so bytes above 127 come back non-negative.
        if (position < lineLength)
            return static_cast<unsigned char>(line[position++]);
        if (newlinePending) {
            newlinePending = false;
            return '\n';
        }
        // atEnd stays set, so after the end the stream is never read again.
        if (atEnd || !Refill()) {
            atEnd = true;
            return End;
        }
    }
}

void XMLLex::NextToken(bool tagMode)
{
    text.clear();
    int c = NextChar();
    // In content mode blanks are not skipped: "  ab" gives a Blank token and then a Content token
    // "ab".
    while (tagMode && IsBlank(c))
        c = NextChar();
    if (c == End) {
        kind = EndOfInput;
    } else if (IsBlank(c)) {
        LexBlanks(c);
    } else if (c == '<') {
        LexMarkup();
    } else if (!tagMode) {
        LexText(c);
    } else if (c == '"' || c == '\'') {
        LexString(c);
    } else if (c == '/') {
        if (!FollowedByTagEnd())
            Fail("unexpected '/'");
        kind = EmptyEnd;
        text = "/>";
    } else if (c == '=') {
        kind = Equals;
        text = "=";
    } else if (c == '>') {
        kind = TagEnd;
    } else if (c == '?') {
        if (!FollowedByTagEnd())
            Fail("unexpected '?'");
        kind = PIEnd;
    } else {
        LexName(c);
    }
}

bool XMLLex::FollowedByTagEnd()
{
    const int next = NextChar();
    if (next == '>')
        return true;
    PushBack(next);
    return false;
}

void XMLLex::LexBlanks(int c)
{
    kind = Blank;
    while (IsBlank(c)) {
        text += static_cast<char>(c);
        c = NextChar();
    }
    PushBack(c);
}

void XMLLex::LexMarkup()
{
    const int c = NextChar();
    if (c == End)
        Fail("unexpected end of file");
    if (c == '?') {
        kind = PIStart;
    } else if (c == '/') {
        kind = EndTagStart;
    } else if (c == '!') {
        const int next = NextChar();
        if (next == '-') {
            const int second = NextChar();
            if (second == End)
                Fail("unexpected end of file");
            if (second != '-')
                Fail("expected <!--");
            LexComment();
        } else {
            LexDeclaration(next);
        }
    } else {
        // The character after "<" is put back, so the element's name is read as the next token.
        PushBack(c);
        kind = StartTag;
    }
}

void XMLLex::LexComment()
{
    kind = Comment;
    for (;;) {
        const int c = NextChar();
        if (c == End)
            Fail("unexpected end of file");
        // For "<!-- x -->" the text collects " x --" up to the ">", and the final "--" is cut,
        // leaving " x ".
        if (c == '>' && text.size() >= 2 && text.compare(text.size() - 2, 2, "--") == 0) {
            text.resize(text.size() - 2);
            return;
        }
        text += static_cast<char>(c);
    }
}

void XMLLex::LexDeclaration(int c)
{
    kind = Declaration;
    // Everything after "<!" up to the first ">" is kept, e.g. "<!DOCTYPE d>" gives "DOCTYPE d".
    while (c != '>') {
        if (c == End)
            Fail("unexpected end of file");
        text += static_cast<char>(c);
        c = NextChar();
    }
}

void XMLLex::LexText(int c)
{
    kind = Content;
    while (c != '<' && c != End) {
        text += static_cast<char>(c);
        c = NextChar();
    }
    // The "<" that ends the text is put back to start the next markup token.
    PushBack(c);
    text = DecodeXml(text);
}

void XMLLex::LexString(int quote)
{
    kind = String;
    // The string ends at the next copy of its own quote, which is kept out of the text; the other
    // quote kind may appear inside.
    for (int c = NextChar(); c != quote; c = NextChar()) {
        if (c == End)
            Fail("unexpected end of file");
        text += static_cast<char>(c);
    }
    text = DecodeXml(text);
}

void XMLLex::LexName(int c)
{
    kind = Name;
    for (;;) {
        if (c == End)
            Fail("unexpected end of file");
        if (IsBlank(c) || c == '=' || c == '>')
            break;
        // A name ends before "/>" and "?>", so that "<x/>" is the element x.
        if ((c == '/' || c == '?') && FollowedByTagEnd()) {
            // FollowedByTagEnd has already eaten the ">", so it goes back first and c goes back
            // after it; for "x/>" the stack then yields "/" and then ">", making the next token
            // EmptyEnd.
            PushBack('>');
            break;
        }
        text += static_cast<char>(c);
        c = NextChar();
    }
    PushBack(c);
    text = DecodeXml(text);
}
