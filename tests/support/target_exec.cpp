/*
 * Builds the argv for a child program and replaces the current process with it. The strings are
 * collected first and the pointer array then points into them, so the word list has to stay alive
 * and unchanged until execv.
 */
#include "target_exec.h"

#include <unistd.h>

namespace vexo_test
{

std::vector<std::string> target_command(const std::vector<std::string> &program_and_args)
{
    std::vector<std::string> cmd;
#if defined(VEXO_TEST_EMULATOR)
    // The emulator's words, separated by '|'.
    const std::string emulator = VEXO_TEST_EMULATOR;
    // A word with no '|' after it runs to the end of the string; start then becomes size + 1,
    // which ends the loop. Empty words are skipped, so "a||b" gives a and b.
    for (size_t start = 0; start <= emulator.size();) {
        const size_t end = emulator.find('|', start);
        const size_t stop = end == std::string::npos ? emulator.size() : end;
        if (stop > start) {
            cmd.push_back(emulator.substr(start, stop - start));
        }
        start = stop + 1;
    }
#endif
    cmd.insert(cmd.end(), program_and_args.begin(), program_and_args.end());
    return cmd;
}

std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

void exec_target(const std::vector<std::string> &program_and_args)
{
    std::vector<std::string> cmd = target_command(program_and_args);
    std::vector<char *> argv = argv_of(cmd);
    execv(argv[0], argv.data());
}

}  // namespace vexo_test
