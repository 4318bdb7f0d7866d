#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <vector>

// A mail as it is stored: the bytes of the input without a leading mbox
// postmark line ("From " at the very start, added by the delivery chain) and
// without carriage returns. It is held in blocks, so that growing it never
// copies what was read: a mail costs its own size in memory, not twice that.
class MailText {
public:
    // Replaces the text with the whole of `input`. A read error of the
    // stream's buffer leaves as the exception that the buffer throws.
    void Read(std::istream& input);

    std::size_t Size() const;

    // Everything up to and including the first empty line, or all of it.
    std::string HeaderSection() const;

    // Writes the whole text to `fd`; 0 or the errno of the failed write.
    int WriteTo(int fd) const;

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };

    // Calls `visit(data, size)` for each stretch of text, in order, until it
    // returns false.
    template <typename Visit>
    void ForEachStretch(Visit visit) const;

    std::vector<Block> blocks;
    // The postmark line's length at the front of the first blocks.
    std::size_t skipped = 0;
};
