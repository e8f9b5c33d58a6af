// Starting a real server (nginx, mosquitto) as a test's peer: a child
// process that dies with the test process, waited for until it serves, on
// loopback ports chosen free.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vexo_test
{

// up: serving; ended: the server exited at its start (for one of ours, a
// port it was given was taken); late: not serving in time, or not started.
enum class Launch { up, ended, late };

// Starts argv (a path and its arguments) with its output discarded; it gets
// death_signal when the test process ends. -1 when it could not start.
pid_t spawn_quiet(const std::vector<std::string> &argv, int death_signal);

// Starts argv as above and waits until ready() holds or the process ends.
// pid is the process when up, and -1 otherwise: one that is late is killed.
Launch launch_server(const std::vector<std::string> &argv, int death_signal, const std::function<bool()> &ready,
                     pid_t &pid);

// Sends signal, and SIGKILL after 5 s if the process is still there; reaps
// it and sets pid to -1. Nothing when pid is not a process.
void stop_server(pid_t &pid, int signal);

// A port found free may be taken by another process before the server binds
// it; the server then ends. choose() picks the ports afresh and writes the
// configuration, launch() starts the server; at most three tries.
bool start_on_free_ports(const std::function<void()> &choose, const std::function<Launch()> &launch);

}  // namespace vexo_test
