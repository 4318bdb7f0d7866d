#include "mail_text.h"

#include <algorithm>
#include <cstring>

#include "file_util.h"

namespace {

// Small mails fit the first block; a big one grows by blocks large enough
// that their number stays small.
constexpr std::size_t FirstBlockSize = 64 << 10;
constexpr std::size_t BlockSize = 1 << 20;

const char Postmark[] = "From ";
constexpr std::size_t PostmarkLength = sizeof Postmark - 1;

}  // namespace

template <typename Visit>
void MailText::ForEachStretch(Visit visit) const
{
    std::size_t skip = skipped;
    for (const Block& block : blocks) {
        if (skip >= block.used) {
            skip -= block.used;
            continue;
        }
        if (!visit(block.data.get() + skip, block.used - skip))
            return;
        skip = 0;
    }
}

void MailText::Read(std::istream& input)
{
    blocks.clear();
    skipped = 0;
    std::streambuf* const buffer = input.rdbuf();
    if (buffer == nullptr)
        return;
    // The buffer itself, not the stream: a stream would swallow the read
    // error (and its reason) into its state bits.
    for (;;) {
        if (blocks.empty() || blocks.back().used == blocks.back().capacity) {
            Block block;
            block.capacity = blocks.empty() ? FirstBlockSize : BlockSize;
            block.data.reset(new char[block.capacity]);
            blocks.push_back(std::move(block));
        }
        Block& block = blocks.back();
        char* const start = block.data.get() + block.used;
        const std::streamsize got = buffer->sgetn(start, static_cast<std::streamsize>(block.capacity - block.used));
        if (got <= 0)
            break;
        char* const kept = std::remove(start, start + got, '\r');
        block.used += static_cast<std::size_t>(kept - start);
    }
    input.setstate(std::ios::eofbit);

    std::string front;
    ForEachStretch([&](const char* data, std::size_t size) {
        front.append(data, std::min(size, PostmarkLength - front.size()));
        return front.size() < PostmarkLength;
    });
    if (front != Postmark)
        return;
    // A postmark line without a line end is all the input holds.
    std::size_t lineLength = 0;
    ForEachStretch([&](const char* data, std::size_t size) {
        const void* const end = std::memchr(data, '\n', size);
        if (end == nullptr) {
            lineLength += size;
            return true;
        }
        lineLength += static_cast<std::size_t>(static_cast<const char*>(end) - data) + 1;
        return false;
    });
    skipped = lineLength;
}

std::size_t MailText::Size() const
{
    std::size_t size = 0;
    for (const Block& block : blocks)
        size += block.used;
    return size - skipped;
}

std::string MailText::HeaderSection() const
{
    std::string header;
    char previous = '\n';  // an empty first line ends an empty header
    ForEachStretch([&](const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n' && previous == '\n') {
                header.append(data, i + 1);
                return false;
            }
            previous = data[i];
        }
        header.append(data, size);
        return true;
    });
    return header;
}

int MailText::WriteTo(int fd) const
{
    int err = 0;
    ForEachStretch([&](const char* data, std::size_t size) {
        err = WriteAll(fd, data, size);
        return err == 0;
    });
    return err;
}
