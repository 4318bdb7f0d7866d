#include "first_mailbox.h"

#include <algorithm>

namespace {

// Bytes that may stand in an atom. Bytes above 0x7F (UTF-8 addresses) and
// control bytes count too: a sender's odd byte stays in the address that is
// judged instead of splitting it.
bool IsAtomByte(char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '.':
    case '"':
        return false;
    default:
        return true;
    }
}

// Bytes that stand as tokens of their own.
bool IsSpecial(char c)
{
    return c == '<' || c == '>' || c == '@' || c == ',' || c == ';' || c == ':' || c == '.';
}

bool IsDotAtom(const std::string& text)
{
    bool afterDot = true;
    for (const char c : text) {
        if (c == '.') {
            if (afterDot)
                return false;
            afterDot = true;
        } else if (IsAtomByte(c)) {
            afterDot = false;
        } else {
            return false;
        }
    }
    return !afterDot;
}

std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

struct Token {
    enum class Kind { End, Atom, QuotedString, DomainLiteral, Special, Other };
    Kind kind = Kind::End;
    // Atom: as written; quoted string: its content, quoted pairs undone;
    // domain literal: brackets and content without blanks; special: the byte.
    std::string text;

    bool Is(char special) const { return kind == Kind::Special && text[0] == special; }
};

// The tokens of a structured field value; comments, blanks and folds between
// them are skipped.
class Lexer {
public:
    Lexer(const std::string& text, std::size_t at) : text(text), at(at) {}

    Token Next()
    {
        SkipBlanksAndComments();
        Token token;
        if (at == text.size())
            return token;
        const char c = text[at];
        if (c == '"') {
            token.kind = Token::Kind::QuotedString;
            ++at;
            while (at < text.size()) {
                const char q = text[at++];
                if (q == '"')
                    break;
                if (q == '\\' && at < text.size())
                    token.text += text[at++];
                else if (q != '\r' && q != '\n')  // a fold's line break is no part of the content
                    token.text += q;
            }
        } else if (c == '[') {
            token.kind = Token::Kind::DomainLiteral;
            token.text = "[";
            ++at;
            while (at < text.size()) {
                const char d = text[at++];
                if (d == '\\' && at < text.size()) {
                    token.text += d;
                    token.text += text[at++];
                } else if (d != ' ' && d != '\t' && d != '\r' && d != '\n') {
                    token.text += d;
                    if (d == ']')
                        break;
                }
            }
        } else if (IsSpecial(c)) {
            token.kind = Token::Kind::Special;
            token.text = c;
            ++at;
        } else if (IsAtomByte(c)) {
            token.kind = Token::Kind::Atom;
            const auto end = std::find_if_not(text.begin() + at, text.end(), IsAtomByte);
            token.text.assign(text.begin() + at, end);
            at = end - text.begin();
        } else {
            token.kind = Token::Kind::Other;
            token.text = c;
            ++at;
        }
        return token;
    }

private:
    void SkipBlanksAndComments()
    {
        while (at < text.size()) {
            const char c = text[at];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++at;
                continue;
            }
            if (c != '(')
                return;
            // A comment nests and may hide any byte behind a backslash; one
            // never closed runs to the end of the field.
            int depth = 0;
            while (at < text.size()) {
                const char d = text[at++];
                if (d == '\\')
                    at = std::min(at + 1, text.size());
                else if (d == '(')
                    ++depth;
                else if (d == ')' && --depth == 0)
                    break;
            }
        }
    }

    const std::string& text;
    std::size_t at;
};

// Words joined by dots: a local part or a domain as it is read.
struct Run {
    std::string text;
    bool any = false;
    bool lastWasWord = false;

    void AddWord(const std::string& word)
    {
        text += word;
        any = true;
        lastWasWord = true;
    }
    void AddDot()
    {
        text += '.';
        any = true;
        lastWasWord = false;
    }
};

// Reads one addr-spec from the tokens it is fed. Before the "@" a word that
// follows a word without a dot starts the local part anew, so the words of a
// display name drop out; after the domain nothing replaces the address.
class AddrSpecReader {
public:
    void Feed(const Token& token)
    {
        using Kind = Token::Kind;
        switch (stage) {
        case Stage::Local:
            if (token.kind == Kind::Atom || token.kind == Kind::QuotedString) {
                if (local.lastWasWord)
                    local = Run();
                local.AddWord(token.text);
            } else if (token.Is('.')) {
                local.AddDot();
            } else if (token.Is('@')) {
                stage = Stage::Domain;
            } else {
                local = Run();
            }
            break;
        case Stage::Domain:
            if ((token.kind == Kind::Atom || token.kind == Kind::DomainLiteral) && !domain.lastWasWord)
                domain.AddWord(token.text);
            else if (token.Is('.'))
                domain.AddDot();
            else
                stage = Stage::Done;
            break;
        case Stage::Done:
            break;
        }
    }

    bool Empty() const { return stage == Stage::Local && !local.any; }
    bool BeforeAt() const { return stage == Stage::Local; }

    std::string Address() const
    {
        std::string address;
        if (local.any)
            address = IsDotAtom(local.text) ? local.text : Quoted(local.text);
        if (stage != Stage::Local)
            address += "@" + domain.text;
        return address;
    }

private:
    enum class Stage { Local, Domain, Done };
    Stage stage = Stage::Local;
    Run local;
    Run domain;
};

}  // namespace

FirstMailbox ReadFirstMailbox(const std::string& field)
{
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos)
        return {};
    Lexer lexer(field, colon + 1);
    AddrSpecReader reader;
    bool grouped = false;
    bool inAngle = false;
    bool angleStart = false;
    bool inRoute = false;
    for (Token token = lexer.Next(); token.kind != Token::Kind::End; token = lexer.Next()) {
        if (inAngle) {
            if (token.Is('>'))
                break;
            // An obsolete source route ("@a,@b:") before the address.
            if (angleStart && token.Is('@'))
                inRoute = true;
            angleStart = false;
            if (inRoute)
                inRoute = !token.Is(':');
            else
                reader.Feed(token);
        } else if (token.Is('<')) {
            inAngle = true;
            angleStart = true;
            reader = AddrSpecReader();
        } else if (token.Is(',') || token.Is(';')) {
            // Empty elements before the first mailbox are no mailbox.
            if (!reader.Empty())
                break;
        } else if (token.Is(':') && !grouped && reader.BeforeAt()) {
            // A group's name is no mailbox; its first member is.
            grouped = true;
            reader = AddrSpecReader();
        } else {
            reader.Feed(token);
        }
    }
    FirstMailbox first;
    first.address = reader.Address();
    first.emptyBrackets = inAngle && first.address.empty();
    return first;
}
