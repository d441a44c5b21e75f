#pragma once
// Runs the krvx-sim command as a user runs it, for the tests of its commands.
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace krtest {

struct ToolRun {
    int status;
    std::string output;  // stdout and stderr together
};

// Arguments are passed through the shell in single quotes; the tests' own arguments hold none.
// The command runs in `folder` when one is given, else where the test runs.
inline ToolRun Tool(const std::vector<std::string>& args, const std::string& folder = {}) {
    std::string cmd = folder.empty() ? std::string() : "cd '" + folder + "' && ";
    cmd += std::string("'") + KRVX_SIM_TOOL + "'";
    for (const auto& a : args) {
        cmd += " '" + a + "'";
    }
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        return {-1, "popen failed"};
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    const int raw = pclose(p);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

}  // namespace krtest
