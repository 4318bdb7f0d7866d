#pragma once

#include <istream>
#include <string>

#include <vmime/utility/inputStreamAdapter.hpp>
#include <vmime/utility/outputStreamStringAdapter.hpp>
#include <vmime/utility/streamUtils.hpp>

// Reads a whole stream into a string through the mail library's adapters, the
// way the filter reads its standard input.
inline std::string ReadWholeInput(std::istream& in)
{
    std::string text;
    vmime::utility::inputStreamAdapter input(in);
    vmime::utility::outputStreamStringAdapter output(text);
    vmime::utility::bufferedStreamCopy(input, output);
    output.flush();
    return text;
}
