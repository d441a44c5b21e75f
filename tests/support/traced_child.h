#pragma once
// A piece of a test run in a child process, for what must not touch the test program itself (a
// lower limit of open files or of file sizes, a signal mask), with the trace lines the child
// made handed back to the parent. The child is forked from the calling thread: call it while no
// other thread of the test traces, since the child must take the trace's lock. A body that takes
// the process's files away meets every object type it uses once before (the sanitizers' runtime
// opens a pipe when it first checks a type).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/trace_recorder.h"

namespace krtest {

struct ChildRun {
    int status = -1;  // the child's exit status; -1 when it did not exit on its own
    std::vector<std::string> lines;

    // The lines that hold every one of `parts`.
    std::vector<std::string> With(const std::vector<std::string>& parts) const {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            bool all = true;
            for (const std::string& part : parts) {
                all = all && line.find(part) != std::string::npos;
            }
            if (all) {
                found.push_back(line);
            }
        }
        return found;
    }
    std::string Joined() const {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        return text;
    }
};

// Runs `body` in a child with a trace recorder of its own; the child exits with what `body`
// returns.
inline ChildRun RunTracedInChild(const std::function<int()>& body) {
    ChildRun run;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        run.lines.push_back("no pipe to the child: errno " + std::to_string(errno));
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        int status = 0;
        std::string text;
        {
            TraceRecorder trace;
            // The sanitizers' runtime needs two files of its own when it first checks an
            // object's type: the recorder's and those a failure's line is formatted with are met
            // here, before a body takes the files away.
            plat::TraceErrno("child", "warm-up", "", EINVAL);
            trace.Clear();
            status = body();
            text = trace.Joined();
        }
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(pipeFds[1], text.data() + done, text.size() - done);
            if (n <= 0 && errno != EINTR) {
                break;
            }
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        ::_exit(status);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        run.lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return run;
}

// Lets this process open `more` files beyond those it holds now (below its lowest free file
// number), so that the next open after them fails with EMFILE. For a child only: the limit
// stays. False when the limit cannot be set.
inline bool AllowOpenFilesBeyondThoseHeld(int more) {
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0) {
        return false;
    }
    ::close(lowestFree);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = static_cast<rlim_t>(lowestFree + more);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace krtest
