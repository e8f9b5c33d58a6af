// A whole file as a string of bytes; "" when it cannot be read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vexo_test
{

inline std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vexo_test
