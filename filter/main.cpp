#include <iostream>

// Placeholder until the program is built.
int main()
{
    std::cerr << "not built yet" << std::endl;
    return 1;
}
