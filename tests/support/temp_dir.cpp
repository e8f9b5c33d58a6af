/*
 * Makes a uniquely named directory on construction, aborting the process when that fails, and
 * deletes the tree on destruction.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vexo_test {

TempDir::TempDir()
{
    const std::string base = std::filesystem::temp_directory_path().string() + "/vexo_test_XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        std::abort();
    }
    path_ = name.data();
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::join(const std::string &name) const { return path_ + "/" + name; }

}  // namespace vexo_test
