// The mail library's own cost for a mail: read standard input, parse it into a
// message, generate the message again and write it to standard output.
#include <iostream>
#include <string>

#include <vmime/vmime.hpp>

#include "read_input.h"

int main()
{
    try {
        const std::string text = ReadWholeInput(std::cin);
        auto message = vmime::make_shared<vmime::message>();
        message->parse(text);
        std::string generated;
        vmime::utility::outputStreamStringAdapter output(generated);
        message->generate(output);
        output.flush();
        std::cout.write(generated.data(), static_cast<std::streamsize>(generated.size()));
        std::cout.flush();
        return std::cout ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "vmime_roundtrip: " << e.what() << std::endl;
        return 1;
    }
}
