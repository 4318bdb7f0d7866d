/*
 * Turns one line, read as regcomp reads a POSIX basic expression with case ignored, into PCRE2
 * pattern text, or into regcomp's error code, or into a too-complex verdict. TranslateBre returns
 * lines whose only special bytes are "\." as plain literals and gives every other line to
 * Translator. Translator parses by recursive descent: RegExp splits branches, Branch joins items,
 * and Expression reads one item and hands off to Group, Bracket or Repeat. Peek and Fetch keep one
 * token of lookahead in `token` at `pos`. State shared across the parse: closed-group bits, the
 * first error, the complexity flag, and the literal prefix and suffix of the top level.
 */
#include "bre_translator.h"

#include <regex.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>

#include "ascii_case.h"

// The parser follows regcomp's own reading step by step, because regcomp is
// the authority on what a line means: the same tokens in the same contexts,
// the same refusals at the same places. With case ignored regcomp reads the
// line upper-cased (except class names and escaped characters) and compares
// it with the upper-cased address; every single-character item is therefore
// turned into the exact set of address bytes it accepts.

namespace {

using ByteSet = std::bitset<256>;

// Limits that keep a hostile line from costing much before PCRE2 sees it:
// group nesting (recursion here) and the copies regcomp makes of repeated items.
constexpr int MaxNesting = 200;
// Compared by Charge with a piece's size, the count of nodes regcomp would build once repeated
// items are copied out.
constexpr std::uint64_t MaxExpansion = std::uint64_t{1} << 20;
constexpr int DupMax = RE_DUP_MAX;

bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// Address bytes whose upper-case form lies in `set`.
ByteSet Accepted(const ByteSet& set)
{
    // regcomp tests the upper-cased address byte, so each small letter takes on its capital's
    // membership. Other bytes keep their own. Example: {'A'} becomes {'A','a'}, while {'a'}
    // becomes empty, since no address byte upper-cases to 'a'.
    ByteSet out = set;
    for (int c = 'a'; c <= 'z'; ++c)
        out[static_cast<std::size_t>(c)] = set[static_cast<std::size_t>(c - 32)];
    return out;
}

// Both ends are included.
ByteSet RangeSet(int first, int last)
{
    ByteSet set;
    for (int c = first; c <= last; ++c)
        set.set(static_cast<std::size_t>(c));
    return set;
}

// The C locale's character classes; false for an unknown name.
bool ClassSet(const std::string& name, ByteSet& set)
{
    const ByteSet upper = RangeSet('A', 'Z'), lower = RangeSet('a', 'z'), digit = RangeSet('0', '9');
    // Tab through carriage return (9 to 13) plus the space.
    const ByteSet space = RangeSet('\t', '\r') | RangeSet(' ', ' ');
    if (name == "alpha")
        set = upper | lower;
    else if (name == "upper")
        set = upper;
    else if (name == "lower")
        set = lower;
    else if (name == "digit")
        set = digit;
    else if (name == "xdigit")
        set = digit | RangeSet('A', 'F') | RangeSet('a', 'f');
    else if (name == "space")
        set = space;
    else if (name == "print")
        set = RangeSet(0x20, 0x7e);
    else if (name == "punct")
        set = RangeSet(0x21, 0x7e) & ~(upper | lower | digit);
    else if (name == "graph")
        set = RangeSet(0x21, 0x7e);
    else if (name == "cntrl")
        set = RangeSet(0, 0x1f) | RangeSet(0x7f, 0x7f);
    else if (name == "blank")
        set = RangeSet(' ', ' ') | RangeSet('\t', '\t');
    else if (name == "alnum")
        set = upper | lower | digit;
    else
        return false;
    return true;
}

std::string Hex(int c)
{
    static const char digits[] = "0123456789abcdef";
    // c must be 0 to 255; it always becomes two lower-case hex digits.
    return std::string("\\x{") + digits[c >> 4] + digits[c & 15] + "}";
}

// Only letters and digits go out bare; every other byte is escaped, so no byte can take on a
// meaning in PCRE2.
std::string LiteralByte(int c) { return IsAlpha(c) || IsDigit(c) ? std::string(1, static_cast<char>(c)) : Hex(c); }

// A set of address bytes in PCRE2's words; compiled caseless, which changes
// nothing since every set made here holds both cases of a letter or neither.
std::string SetText(const ByteSet& set)
{
    const std::size_t count = set.count();
    if (count == 0)
        return "(*FAIL)";
    // A single byte, or a letter with its other case (c ^ 0x20), needs no brackets; the caseless
    // compile covers the pair. The loop looks only at the first member.
    for (int c = 0; c < 256; ++c) {
        if (!set[c])
            continue;
        const bool letterPair = IsAlpha(c) && count == 2 && set[c ^ 0x20];
        if (count == 1 || letterPair)
            return LiteralByte(c);
        break;
    }
    std::string text = "[";
    // Each run of consecutive bytes becomes one range. Example: '0' to '9' plus '_' gives
    // "[\x{30}-\x{39}\x{5f}]".
    for (int c = 0; c < 256;) {
        if (!set[c]) {
            ++c;
            continue;
        }
        int last = c;
        while (last + 1 < 256 && set[last + 1])
            ++last;
        text += Hex(c);
        if (last > c)
            text += "-" + Hex(last);
        c = last + 1;
    }
    return text + "]";
}

enum class Tok {
    End, Char, Period, Star, Plus, Question, OpenInterval, CloseInterval, OpenGroup, CloseGroup, Alt, BackRef,
    Anchor, Word, NotWord, Space, NotSpace, OpenBracket, Backslash,
};

struct Token {
    Tok type = Tok::End;
    unsigned char c = 0;  // the character, as regcomp keeps it
    int length = 0;
    // ref is the back-reference digit, 1 to 9; anchor is the PCRE2 text that an anchor token
    // stands for.
    int ref = 0;
    const char* anchor = "";
};

// What one parsed item became. `present` is false where regcomp keeps no
// tree at all (an empty branch, an item repeated zero times).
struct Piece {
    std::string text;
    // Counted in regcomp's nodes and checked against MaxExpansion by Charge.
    std::uint64_t size = 0;
    bool present = false;
    bool atom = false;  // one item PCRE2 can repeat as it stands
};

class Translator {
public:
    explicit Translator(const std::string& line) : line(line) {}

    BreTranslation Run()
    {
        // Reads the first token with "^" allowed as an anchor.
        Fetch(true);
        Piece whole = RegExp(0);
        BreTranslation result;
        // A too-complex verdict outranks an error code, and an error code outranks leftover input.
        // The first error the parse hit is the one reported.
        if (tooComplex) {
            result.kind = BreTranslation::Kind::TooComplex;
        } else if (code != 0) {
            result.code = code;
        } else if (token.type != Tok::End) {
            result.code = REG_EPAREN;
        } else {
            result.kind = BreTranslation::Kind::Pattern;
            // The group keeps a top-level alternation inside the end anchor: "a\|b" gives
            // "(?:A|B)\z".
            result.text = "(?:" + whole.text + ")\\z";
            // With a top-level "\|" each branch may start and end differently, so no prefix or
            // suffix is given. A suffix is given only after some non-literal item has been seen.
            // Example: "ab.*cd" gives prefix "AB" and suffix "CD".
            if (!topAlternation) {
                result.prefix = prefix;
                if (prefixDone)
                    result.suffix = suffix;
            }
        }
        return result;
    }

private:
    unsigned char At(std::size_t at) const { return static_cast<unsigned char>(line[at]); }

    // "^" is an anchor only at the start of the line, or where the caller passes caretHere (after
    // "\(" or "\|"). Anywhere else it is a plain byte.
    Token Peek(std::size_t at, bool caretHere) const
    {
        Token t;
        if (at >= line.size())
            return t;
        const unsigned char c = At(at);
        t.length = 1;
        t.type = Tok::Char;
        // Unescaped bytes are upper-cased, as regcomp compares them.
        t.c = AsciiUpper(c);
        if (c == '\\') {
            if (at + 1 >= line.size()) {
                t.type = Tok::Backslash;
                return t;
            }
            const unsigned char c2 = At(at + 1);
            t.length = 2;
            t.c = c2;  // escaped characters keep their case
            switch (c2) {
            case '|': t.type = Tok::Alt; break;
            case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                t.type = Tok::BackRef;
                t.ref = c2 - '0';
                break;
            case '<': t.type = Tok::Anchor; t.anchor = "\\b(?=\\w)"; break;
            case '>': t.type = Tok::Anchor; t.anchor = "\\b(?<=\\w)"; break;
            case 'b': t.type = Tok::Anchor; t.anchor = "\\b"; break;
            case 'B': t.type = Tok::Anchor; t.anchor = "\\B"; break;
            case '`': t.type = Tok::Anchor; t.anchor = "\\A"; break;
            case '\'': t.type = Tok::Anchor; t.anchor = "\\z"; break;
            case 'w': t.type = Tok::Word; break;
            case 'W': t.type = Tok::NotWord; break;
            case 's': t.type = Tok::Space; break;
            case 'S': t.type = Tok::NotSpace; break;
            case '(': t.type = Tok::OpenGroup; break;
            case ')': t.type = Tok::CloseGroup; break;
            case '+': t.type = Tok::Plus; break;
            case '?': t.type = Tok::Question; break;
            case '{': t.type = Tok::OpenInterval; break;
            case '}': t.type = Tok::CloseInterval; break;
            default: break;
            }
            return t;
        }
        switch (c) {
        case '*': t.type = Tok::Star; break;
        case '.': t.type = Tok::Period; break;
        case '[': t.type = Tok::OpenBracket; break;
        case '^':
            if (at == 0 || caretHere) {
                t.type = Tok::Anchor;
                t.anchor = "\\A";
            }
            break;
        case '$':
            // "$" is an anchor only at the end of the line or before "\|" or "\)". In "a$b" it is
            // a plain byte.
            if (at + 1 == line.size()) {
                t.type = Tok::Anchor;
                t.anchor = "\\z";
            } else {
                const Tok next = Peek(at + 1, caretHere).type;
                if (next == Tok::Alt || next == Tok::CloseGroup) {
                    t.type = Tok::Anchor;
                    t.anchor = "\\z";
                }
            }
            break;
        default: break;
        }
        return t;
    }

    void Fetch(bool caretHere = false)
    {
        // pos moves past the token now, so pos always points just after the token held in `token`.
        token = Peek(pos, caretHere);
        pos += static_cast<std::size_t>(token.length);
    }

    bool Fail(int reason)
    {
        // Only the first error is kept; later failures while unwinding leave it alone.
        if (code == 0)
            code = reason;
        return false;
    }
    bool Failed() const { return code != 0 || tooComplex; }

    // The flag never clears, so one oversized piece stops the whole parse.
    bool Charge(Piece& piece, std::uint64_t size)
    {
        piece.size = size;
        if (size > MaxExpansion)
            tooComplex = true;
        return !tooComplex;
    }

    Piece RegExp(int nest)
    {
        // The groups closed before this alternation, restored at the start of each later branch.
        const unsigned initial = completed;
        Piece tree = Branch(nest);
        if (Failed())
            return tree;
        std::string text = tree.text;
        std::uint64_t size = tree.size;
        while (token.type == Tok::Alt) {
            if (nest == 0)
                topAlternation = true;
            Fetch(true);
            text += "|";
            // An empty branch adds nothing after the "|", which PCRE2 reads as an empty
            // alternative. At the top level a "\)" does not end a branch, so Expression refuses it
            // with REG_EPAREN.
            if (token.type != Tok::Alt && token.type != Tok::End && (nest == 0 || token.type != Tok::CloseGroup)) {
                // A back reference may only name a group closed in its own branch.
                const unsigned accumulated = completed;
                completed = initial;
                Piece branch = Branch(nest);
                if (Failed())
                    return branch;
                // Once a branch is parsed, the groups closed in earlier branches count again for
                // what follows. Example: in "\(a\)\|b\1" the second branch starts with no closed
                // groups, so "\1" fails with REG_ESUBREG.
                completed |= accumulated;
                text += branch.text;
                size += branch.size;
            }
        }
        Piece out;
        out.text = std::move(text);
        out.present = true;
        // One more node for the alternation itself.
        Charge(out, size + 1);
        return out;
    }

    Piece Branch(int nest)
    {
        Piece tree = Expression(nest);
        if (Failed())
            return tree;
        while (token.type != Tok::Alt && token.type != Tok::End && (nest == 0 || token.type != Tok::CloseGroup)) {
            Piece next = Expression(nest);
            if (Failed())
                return next;
            tree.text += next.text;
            tree.present = tree.present || next.present;
            if (!Charge(tree, tree.size + next.size))
                return tree;
        }
        return tree;
    }

    static Piece Single(const ByteSet& accepted)
    {
        Piece piece;
        piece.text = SetText(accepted);
        piece.size = 1;
        piece.present = true;
        // "(*FAIL)" is not an atom, so Repeat wraps it in a group before adding a quantifier.
        piece.atom = piece.text != "(*FAIL)";
        return piece;
    }

    // Keeps the plain characters at the start and the end of the top level.
    void Note(int nest, int plain)
    {
        // Items inside groups are not counted; the group as a whole reaches here as a non-literal
        // top-level item.
        if (nest != 0)
            return;
        // A non-literal item stops the prefix for good and clears the suffix, which restarts with
        // the next literal.
        if (plain < 0) {
            prefixDone = true;
            suffix.clear();
            return;
        }
        if (!prefixDone)
            prefix += static_cast<char>(plain);
        suffix += static_cast<char>(plain);
    }

    Piece Expression(int nest)
    {
        Piece tree;
        int plain = -1;
        switch (token.type) {
        // Where an item starts, "*", "\+", "\?" and "\}" stand for themselves. Unescaped letters
        // are already upper-case here, so only escaped small letters fall into the never-matching
        // case.
        case Tok::Char:
        case Tok::Star:
        case Tok::Plus:
        case Tok::Question:
        case Tok::CloseInterval:
            // An escaped small letter is compared with the upper-cased
            // address as it stands, so it never matches.
            tree.text = token.c >= 'a' && token.c <= 'z' ? "(*FAIL)" : LiteralByte(token.c);
            tree.size = 1;
            tree.present = true;
            tree.atom = token.c < 'a' || token.c > 'z';
            if (tree.atom)
                plain = token.c;
            break;
        case Tok::OpenInterval:
            Fail(REG_BADRPT);
            return tree;
        case Tok::CloseGroup:
            Fail(REG_EPAREN);
            return tree;
        case Tok::OpenGroup:
            tree = Group(nest + 1);
            if (Failed())
                return tree;
            break;
        case Tok::OpenBracket:
            tree = Bracket();
            if (Failed())
                return tree;
            break;
        case Tok::BackRef:
            // Only groups already closed can be referred to. "\(a\)\1" gives "(A)\g{1}", while
            // "\(a\1\)" fails because group 1 is still open.
            if (!(completed & (1u << (token.ref - 1)))) {
                Fail(REG_ESUBREG);
                return tree;
            }
            tree.text = "\\g{" + std::to_string(token.ref) + "}";
            tree.size = 1;
            tree.present = true;
            tree.atom = true;
            break;
        case Tok::Anchor:
            // An anchor is never repeated: what follows starts a new item.
            tree.text = token.anchor;
            tree.size = 1;
            tree.present = true;
            // Returning before the repeat loop means a following "*" starts a new item: "^*"
            // matches a literal star at the start.
            Fetch();
            Note(nest, -1);
            return tree;
        case Tok::Period:
            // Any byte except NUL.
            tree.text = "[^\\x{00}]";
            tree.size = 1;
            tree.present = true;
            tree.atom = true;
            break;
        case Tok::Word:
        case Tok::NotWord: {
            ByteSet word;
            // Word bytes are letters, digits and '_', widened to both cases; "\W" takes the
            // complement of that widened set.
            ClassSet("alnum", word);
            word.set('_');
            tree = Single(token.type == Tok::Word ? Accepted(word) : ~Accepted(word));
            break;
        }
        case Tok::Space:
        case Tok::NotSpace: {
            ByteSet space;
            ClassSet("space", space);
            tree = Single(token.type == Tok::Space ? Accepted(space) : ~Accepted(space));
            break;
        }
        case Tok::Alt:
        case Tok::End:
            return tree;
        case Tok::Backslash:
            Fail(REG_EESCAPE);
            return tree;
        }
        Fetch();

        // Quantifiers may stack: "a\+\?" gives "(?:A+)?", because the first repetition is no
        // longer an atom.
        while (token.type == Tok::Star || token.type == Tok::Plus || token.type == Tok::Question ||
               token.type == Tok::OpenInterval) {
            tree = Repeat(std::move(tree));
            plain = -1;
            if (Failed())
                return tree;
            // Two stars, or a star and an interval, in a row are refused.
            if (token.type == Tok::Star || token.type == Tok::OpenInterval) {
                Fail(REG_BADRPT);
                return tree;
            }
        }
        Note(nest, plain);
        return tree;
    }

    Piece Group(int nest)
    {
        Piece tree;
        // Nesting is capped here because each group recurses through RegExp.
        if (nest > MaxNesting) {
            tooComplex = true;
            return tree;
        }
        // The number is taken when the group opens, so groups are numbered by their opening "\(".
        const int index = ++groups;
        Fetch(true);
        std::string inner;
        std::uint64_t size = 0;
        // "\(\)" becomes "()".
        if (token.type != Tok::CloseGroup) {
            Piece body = RegExp(nest);
            if (Failed())
                return body;
            if (token.type != Tok::CloseGroup) {
                Fail(REG_EPAREN);
                return tree;
            }
            inner = std::move(body.text);
            size = body.size;
        }
        // Only groups 1 to 9 get a bit, since a back reference is a single digit.
        if (index <= 9)
            completed |= 1u << (index - 1);
        tree.text = "(" + inner + ")";
        tree.present = true;
        tree.atom = true;
        Charge(tree, size + 1);
        return tree;
    }

    // Reads the digits of an interval up to "," or "\}": the number, -1 when
    // there is none, -2 when something else stands there.
    long Number()
    {
        long number = -1;
        for (;;) {
            Fetch();
            if (token.type == Tok::End)
                return -2;
            if (token.type == Tok::CloseInterval || token.c == ',')
                break;
            // A non-digit sets -2, and -2 stays until the delimiter is reached.
            if (token.type != Tok::Char || !IsDigit(token.c) || number == -2)
                number = -2;
            else
                number = number == -1 ? token.c - '0' : std::min<long>(DupMax + 1, number * 10 + token.c - '0');
        }
        return number;
    }

    Piece Repeat(Piece element)
    {
        // most = -1 means unbounded; "*" is 0 to unbounded.
        long least = 0, most = -1;
        if (token.type == Tok::Plus) {
            least = 1;
        } else if (token.type == Tok::Question) {
            most = 1;
        } else if (token.type == Tok::OpenInterval) {
            least = Number();
            if (least == -1) {
                // "\{,3\}" reads as 0 to 3; "\{\}" is refused with REG_BADBR.
                if (token.type == Tok::Char && token.c == ',') {
                    least = 0;
                } else {
                    Fail(REG_BADBR);
                    return element;
                }
            }
            if (least != -2) {
                // "\{3\}" gives 3 to 3; "\{3,\}" gets -1 from Number and has no upper bound.
                most = token.type == Tok::CloseInterval                     ? least
                       : token.type == Tok::Char && token.c == ','         ? Number()
                                                                             : -2;
            }
            if (least == -2 || most == -2) {
                // Input that ends inside the braces is REG_EBRACE; anything else malformed is
                // REG_BADBR.
                Fail(token.type == Tok::End ? REG_EBRACE : REG_BADBR);
                return element;
            }
            // Catches a reversed bound such as "\{3,2\}", and any bound list not closed by "\}".
            if ((most != -1 && least > most) || token.type != Tok::CloseInterval) {
                Fail(REG_BADBR);
                return element;
            }
            // The upper bound is checked, or the lower one when there is no upper bound.
            if ((most == -1 ? least : most) > DupMax) {
                Fail(REG_ESIZE);
                return element;
            }
        }
        Fetch();

        if (!element.present)
            return element;
        Piece out;
        std::string quantifier;
        // regcomp drops an item repeated zero times; its groups stay counted
        // and never take part, as here.
        if (most == 0)
            quantifier = "{0}";
        else if (least == 0 && most == -1)
            quantifier = "*";
        else if (least == 1 && most == -1)
            quantifier = "+";
        else if (least == 0 && most == 1)
            quantifier = "?";
        else if (most == -1)
            quantifier = "{" + std::to_string(least) + ",}";
        else if (least == most)
            quantifier = "{" + std::to_string(least) + "}";
        else
            quantifier = "{" + std::to_string(least) + "," + std::to_string(most) + "}";
        // Anything that is not an atom is grouped, so the quantifier applies to all of it.
        out.text = (element.atom ? element.text : "(?:" + element.text + ")") + quantifier;
        out.present = true;
        // Charged as `most` copies when bounded, `least` + 1 when unbounded, and at least one.
        // Example: "a\{200\}" costs 200, the group around it 201, and that group repeated
        // "\{200\}" costs 40200. One more such level costs 8040200, which is over 2^20 and marks
        // the line too complex.
        const std::uint64_t copies = static_cast<std::uint64_t>(std::max(most == -1 ? least + 1 : most, 1L));
        Charge(out, element.size * copies);
        return out;
    }

    // Bracket expression parsing, byte by byte as regcomp reads it.
    enum class Elem { Byte, Collating, Equivalence, Class };
    struct Element {
        Elem type = Elem::Byte;
        unsigned char c = 0;
        std::string name;
    };

    enum class BTok { End, Char, Range, Close, Negate, OpenCollating, OpenEquivalence, OpenClass };

    BTok PeekBracket(std::size_t at, int& length, unsigned char& c) const
    {
        length = 0;
        if (at >= line.size())
            return BTok::End;
        length = 1;
        // Bytes are read upper-cased, as regcomp reads them inside brackets.
        c = AsciiUpper(At(at));
        // "[" is followed by ".", "=" or ":" to open a symbol; otherwise it is a plain "[" byte.
        if (c == '[') {
            const unsigned char c2 = at + 1 < line.size() ? At(at + 1) : 0;
            length = 2;
            if (c2 == '.')
                return BTok::OpenCollating;
            if (c2 == '=')
                return BTok::OpenEquivalence;
            if (c2 == ':')
                return BTok::OpenClass;
            length = 1;
            return BTok::Char;
        }
        if (c == '-')
            return BTok::Range;
        if (c == ']')
            return BTok::Close;
        if (c == '^')
            return BTok::Negate;
        return BTok::Char;
    }

    // The name inside "[. .]", "[= =]" or "[: :]"; the opening is consumed.
    int Symbol(BTok kind, Element& element)
    {
        const char delimiter = kind == BTok::OpenCollating ? '.' : kind == BTok::OpenEquivalence ? '=' : ':';
        if (pos >= line.size())
            return REG_EBRACK;
        std::string name;
        // A name may have at most 31 bytes, and it ends at the delimiter when "]" follows. Running
        // off the line or past that length is REG_EBRACK.
        for (int i = 0;; ++i) {
            if (i >= 32)
                return REG_EBRACK;
            // Class names keep their case; the other names are read upper-cased.
            const unsigned char ch = kind == BTok::OpenClass ? At(pos) : AsciiUpper(At(pos));
            ++pos;
            if (pos >= line.size())
                return REG_EBRACK;
            if (ch == delimiter && At(pos) == ']')
                break;
            name += static_cast<char>(ch);
        }
        ++pos;
        element.name = name;
        element.type = kind == BTok::OpenCollating     ? Elem::Collating
                       : kind == BTok::OpenEquivalence ? Elem::Equivalence
                                                       : Elem::Class;
        return 0;
    }

    int BracketElement(Element& element, BTok kind, int length, unsigned char c, bool acceptHyphen)
    {
        pos += static_cast<std::size_t>(length);
        if (kind == BTok::OpenCollating || kind == BTok::OpenEquivalence || kind == BTok::OpenClass)
            return Symbol(kind, element);
        // A "-" may come first or end a range; anywhere else it must be last. "[a-c-e]" is refused
        // with REG_ERANGE.
        if (kind == BTok::Range && !acceptHyphen) {
            // A "-" that starts no range must end the list.
            int unused;
            unsigned char ignored;
            if (PeekBracket(pos, unused, ignored) != BTok::Close)
                return REG_ERANGE;
        }
        element.type = Elem::Byte;
        element.c = c;
        return 0;
    }

    static int AddElement(const Element& element, ByteSet& set)
    {
        switch (element.type) {
        case Elem::Byte:
            set.set(element.c);
            return 0;
        case Elem::Collating:
        case Elem::Equivalence:
            // The C locale knows single characters only.
            if (element.name.size() != 1)
                return REG_ECOLLATE;
            // The name was read upper-cased, so "[.a.]" adds 'A', and Accepted later adds 'a' as
            // well.
            set.set(static_cast<unsigned char>(element.name[0]));
            return 0;
        case Elem::Class: {
            ByteSet members;
            // Case ignored, upper and lower are letters alike.
            const std::string name = element.name == "upper" || element.name == "lower" ? "alpha" : element.name;
            if (!ClassSet(name, members))
                return REG_ECTYPE;
            set |= members;
            return 0;
        }
        }
        return 0;
    }

    static int AddRange(const Element& first, const Element& last, ByteSet& set)
    {
        // Classes and equivalence classes cannot be range ends.
        if (first.type == Elem::Equivalence || first.type == Elem::Class || last.type == Elem::Equivalence ||
            last.type == Elem::Class)
            return REG_ERANGE;
        if ((first.type == Elem::Collating && first.name.size() != 1) ||
            (last.type == Elem::Collating && last.name.size() != 1))
            return REG_ECOLLATE;
        auto endpoint = [](const Element& e) -> int {
            return e.type == Elem::Byte ? e.c : static_cast<unsigned char>(e.name[0]);
        };
        const int from = endpoint(first), to = endpoint(last);
        // The ends are upper-cased bytes. "[z-a]" is 'Z' to 'A' and is refused. "[A-z]" is only
        // 'A' to 'Z', which Accepted then widens to both cases.
        if (from > to)
            return REG_ERANGE;
        set |= RangeSet(from, to);
        return 0;
    }

    Piece Bracket()
    {
        Piece tree;
        ByteSet set;
        bool negate = false;
        int length;
        unsigned char c = 0;
        BTok kind = PeekBracket(pos, length, c);
        // A "[" at the end of the line, or "[^" at the end, is REG_BADPAT.
        if (kind == BTok::End) {
            Fail(REG_BADPAT);
            return tree;
        }
        if (kind == BTok::Negate) {
            negate = true;
            pos += static_cast<std::size_t>(length);
            kind = PeekBracket(pos, length, c);
            if (kind == BTok::End) {
                Fail(REG_BADPAT);
                return tree;
            }
        }
        if (kind == BTok::Close)
            kind = BTok::Char;  // a "]" first stands for itself

        bool first = true;
        for (;;) {
            Element start;
            int status = BracketElement(start, kind, length, c, first);
            first = false;
            if (status != 0) {
                Fail(status);
                return tree;
            }
            kind = PeekBracket(pos, length, c);
            bool range = false;
            int length2 = 0;
            unsigned char c2 = 0;
            BTok kind2 = BTok::End;
            // No range may follow a class or an equivalence class, so the "-" check is skipped.
            if (start.type != Elem::Class && start.type != Elem::Equivalence) {
                if (kind == BTok::End) {
                    Fail(REG_EBRACK);
                    return tree;
                }
                if (kind == BTok::Range) {
                    pos += static_cast<std::size_t>(length);
                    kind2 = PeekBracket(pos, length2, c2);
                    if (kind2 == BTok::End) {
                        Fail(REG_EBRACK);
                        return tree;
                    }
                    if (kind2 == BTok::Close) {
                        // A "-" before the closing "]" stands for itself.
                        pos -= static_cast<std::size_t>(length);
                        kind = BTok::Char;
                    } else {
                        range = true;
                    }
                }
            }
            if (range) {
                Element end;
                status = BracketElement(end, kind2, length2, c2, true);
                if (status == 0) {
                    kind = PeekBracket(pos, length, c);
                    status = AddRange(start, end, set);
                }
            } else {
                status = AddElement(start, set);
            }
            if (status != 0) {
                Fail(status);
                return tree;
            }
            if (kind == BTok::End) {
                Fail(REG_EBRACK);
                return tree;
            }
            if (kind == BTok::Close)
                break;
        }
        // Consumes the closing "]".
        pos += static_cast<std::size_t>(length);
        const ByteSet accepted = Accepted(set);
        // Negation comes after the case widening, so "[^a]" excludes both 'A' and 'a'.
        return Single(negate ? ~accepted : accepted);
    }

    // A reference: the Translator must not outlive the line it was built on.
    const std::string& line;
    std::size_t pos = 0;
    Token token;
    unsigned completed = 0;  // groups 1 to 9 that are closed, as bits
    // Counts every group opened so far, including those past 9.
    int groups = 0;
    int code = 0;
    bool tooComplex = false;
    // Set when a "\|" appears outside every group.
    bool topAlternation = false;
    bool prefixDone = false;
    std::string prefix;
    std::string suffix;
};

// True when no byte of the line is special, "\." aside.
bool Plain(const std::string& line, std::string& literal)
{
    // The literal keeps the bytes as written, case unchanged, with "\." reduced to ".":
    // "example\.org" gives "example.org". Unescaped "+", "?" and "{" have no special meaning in
    // basic syntax and stay literal.
    literal.clear();
    literal.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '.' || c == '[' || c == '*' || c == '^' || c == '$')
            return false;
        if (c == '\\') {
            if (i + 1 >= line.size() || line[i + 1] != '.')
                return false;
            ++i;
        }
        literal += line[i];
    }
    return true;
}

}  // namespace

BreTranslation TranslateBre(const std::string& line)
{
    BreTranslation result;
    // A plain line never reaches the parser; its result carries only the literal text.
    if (Plain(line, result.text)) {
        result.kind = BreTranslation::Kind::Literal;
        return result;
    }
    return Translator(line).Run();
}
