// The cloud_sim program as the sample host's run starts it: it prints its
// ports, answers an envelope call, carries a typed command to the broker,
// keeps keys out of its output and ends cleanly on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "cloud_sim/cloud_sim.h"
#include "sim_test_client.h"
#include "target_exec.h"
#include "temp_dir.h"
#include "wait_until.h"

// Drives the CLOUD_SIM_PROGRAM executable as a real child process through pipes and a log file.
// Program spawns the child, hands back the first line it prints and collects its exit code. The
// serving test takes the port numbers from that line, sends one envelope over https, types one
// command into the child's standard input and stops it once the log shows the command was handled.
// The refusal test only starts the child and waits for it to give up by itself. Standard error
// goes to a file, so the log can be read while the child runs and again after it has gone.
extern char **environ;

namespace
{

// Owns one child and the parent's ends of two pipes. A pid above 0 means the child has not been
// waited for yet; finish() sets it back to -1.
struct Program {
    pid_t pid = -1;
    int out = -1;  // its standard output
    int in = -1;   // its standard input

    // Starts it with the arguments; standard error goes to err_file.
    bool start(const std::vector<std::string> &args, const std::string &err_file)
    {
        int out_pipe[2];
        int in_pipe[2];
        // O_CLOEXEC keeps the pipe descriptors themselves out of the child. The dup2 actions below
        // give it copies as descriptors 0 and 1, which do not carry the flag and so survive the
        // exec.
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        // O_TRUNC empties the file at each start, so a test that reuses one err_file sees the log
        // of the latest child only.
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> words = {CLOUD_SIM_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        words = vexo_test::target_command(words);
        std::vector<char *> argv = vexo_test::argv_of(words);
        // posix_spawn takes argv[0] as a path and does not search PATH. It returns an error number
        // instead of setting errno, hence the comparison of rc with 0.
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child now has its own copies. If the parent kept the write end of the output pipe
        // open, a child that died early would never show as end of file, and first_line() would
        // wait for its whole timeout.
        close(out_pipe[1]);
        close(in_pipe[0]);
        out = out_pipe[0];
        in = in_pipe[1];
        return rc == 0;
    }
    // The first line of its output, "" when none came in time.
    std::string first_line(int timeout_ms = 20000)
    {
        std::string line;
        char c;
        // Reading one byte at a time takes nothing beyond the newline from the pipe. The newline
        // stays in the returned line.
        while (line.find('\n') == std::string::npos) {
            pollfd pfd{out, POLLIN, 0};
            // The timeout applies to each byte, not to the whole line. End of file makes read()
            // return 0, and then the part of the line read so far is dropped.
            if (poll(&pfd, 1, timeout_ms) <= 0 || read(out, &c, 1) != 1) {
                return "";
            }
            line += c;
        }
        return line;
    }
    // Its exit code, after SIGTERM when it still runs.
    int finish(bool terminate)
    {
        // Without the signal this waits for the child to exit by itself, and waitpid() below has
        // no time limit.
        if (terminate) {
            kill(pid, SIGTERM);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The pipes are closed only after the child is gone, so end of input on its standard input
        // cannot be what made it stop.
        close(out);
        close(in);
        pid = -1;
        // A child killed by a signal gives -1. A program that did not handle SIGTERM would
        // therefore not pass for one that exits with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // An ASSERT that fails returns from the test early; this still stops and reaps the child.
    ~Program()
    {
        if (pid > 0) finish(true);
    }
};

// Finds "name=" and converts the digits after it. For "http" in "http=8080 https=8443" the match
// is at 0, the number starts at 0 + 4 + 1 and atoi stops at the blank, giving 8080. The "=" in the
// search text keeps "http" from matching "https". A missing name gives 0.
uint16_t port_of(const std::string &line, const std::string &name)
{
    const size_t at = line.find(name + "=");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(atoi(line.c_str() + at + name.size() + 1));
}

// Opens the file anew on each call, so repeated calls see a log grow. A file that cannot be opened
// reads as "".
std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CloudProgram, ServesAndStopsCleanly)
{
    vexo_test::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program is started on it.
    std::ofstream(dir.join("devices.json"))
        << "[{\"uuid\":\"u-prog\",\"authKey\":\"AUTHKEY-prog-marker\",\"devId\":\"d-prog\","
           "\"secKey\":\"SECKEY-prog-marker\",\"localKey\":\"LOCALKEY-prog-mk\"}]";
    Program program;
    ASSERT_TRUE(program.start({"--devices", dir.join("devices.json")}, dir.join("err.txt")));
    const std::string ready = program.first_line();
    // rfind with position 0 can match only at the start, so this is a prefix test. On failure the
    // message adds the program's log.
    ASSERT_EQ(ready.rfind("cloud_sim ready ", 0), 0u) << ready << read_all(dir.join("err.txt"));
    for (const char *name : {"http", "https", "mqtt", "mqtts"}) {
        EXPECT_NE(port_of(ready, name), 0) << name;
    }

    sim_test::Envelope e;
    e.params = {{"a", "vexo.device.active"},
                {"et", "1"},
                {"t", std::to_string(time(nullptr))},
                {"uuid", "u-prog"},
                {"v", "4.4"}};
    // The same text as the authKey in devices.json; the answer is opened with it as well.
    e.key = "AUTHKEY-prog-marker";
    const std::string inner = sim_test::open_answer(e.key, e.post(port_of(ready, "https"), true).body);
    EXPECT_NE(inner.find("\"devId\":\"d-prog\""), std::string::npos) << inner;

    const std::string command = "publish d-prog 5 {\"dps\":{\"1\":true}}\n";
    ASSERT_EQ(write(program.in, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    // write() only puts the command into the pipe. Without waiting for its log line, SIGTERM could
    // reach the program before it had read the command.
    ASSERT_TRUE(vexo_test::wait_until(
        [&] { return read_all(dir.join("err.txt")).find("seq=1") != std::string::npos; }));

    EXPECT_EQ(program.finish(true), 0);
    // Read again after the exit, so the key search below also covers what was logged while
    // stopping.
    const std::string log = read_all(dir.join("err.txt"));
    EXPECT_NE(log.find("vexo.device.active"), std::string::npos);
    EXPECT_NE(log.find("smart/device/in/d-prog seq=1 protocol=5: sent"), std::string::npos);
    // These are the beginnings of the three keys in devices.json, so a key that was logged cut
    // short after its marker is found too.
    for (const char *marker : {"AUTHKEY-prog", "SECKEY-prog", "LOCALKEY-prog"}) {
        EXPECT_EQ(log.find(marker), std::string::npos) << marker;
    }
}

TEST(CloudProgram, RefusesBadArguments)
{
    vexo_test::TempDir dir;
    std::ofstream(dir.join("bad.json")) << "[{\"uuid\":\"u\"}]";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--devices", dir.join("missing.json")},
        {"--devices", dir.join("bad.json")},
        {"--devices", dir.join("bad.json"), "--http-port", "70000"},
        {"--unknown", "x"},
    };
    for (const auto &args : cases) {
        // A new object for each case, since one Program holds a single child.
        Program program;
        ASSERT_TRUE(program.start(args, dir.join("err.txt")));
        // No signal is sent: the program has to exit by itself with code 2. The empty argument
        // list has no args[0] to print, hence the check.
        EXPECT_EQ(program.finish(false), 2) << (args.empty() ? "" : args[0]);
    }
}

}  // namespace
