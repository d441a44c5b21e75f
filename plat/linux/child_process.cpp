#include "plat/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "plat/trace.h"

namespace plat {

namespace {

constexpr std::string_view kBackend = "children";

// Frees the spawn attributes and file actions on every path out.
class SpawnSetup {
public:
    SpawnSetup() {
        m_attrOk = posix_spawnattr_init(&m_attr) == 0;
        m_actionsOk = posix_spawn_file_actions_init(&m_actions) == 0;
    }
    ~SpawnSetup() {
        if (m_attrOk) {
            (void)posix_spawnattr_destroy(&m_attr);  // nothing to do if freeing fails
        }
        if (m_actionsOk) {
            (void)posix_spawn_file_actions_destroy(&m_actions);  // likewise
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool Ok() const { return m_attrOk && m_actionsOk; }
    posix_spawnattr_t* Attr() { return &m_attr; }
    posix_spawn_file_actions_t* Actions() { return &m_actions; }

private:
    posix_spawnattr_t m_attr{};
    posix_spawn_file_actions_t m_actions{};
    bool m_attrOk = false;
    bool m_actionsOk = false;
};

int Redirect(posix_spawn_file_actions_t* actions, int fd, int target, int openFlags) {
    if (fd < 0) {
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", openFlags, 0);
    }
    return posix_spawn_file_actions_adddup2(actions, fd, target);
}

}  // namespace

int SpawnChild(const ChildSpec& spec, pid_t* pid) {
    if (spec.path.empty() || spec.path.front() != '/' || spec.argv.empty() || !pid) {
        return EINVAL;
    }
    SpawnSetup setup;
    if (!setup.Ok()) {
        return ENOMEM;
    }
    sigset_t none;
    sigemptyset(&none);
    // Every signal a handler or an ignore could have been set for goes back to its default:
    // a tool writing to a closed pipe ends on SIGPIPE as it expects.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int rc = posix_spawnattr_setsigmask(setup.Attr(), &none);
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(setup.Attr(), &all);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setflags(setup.Attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (rc == 0) {
        rc = Redirect(setup.Actions(), spec.stdinFd, 0, O_RDONLY);
    }
    if (rc == 0) {
        rc = Redirect(setup.Actions(), spec.stdoutFd, 1, O_WRONLY);
    }
    if (rc == 0) {
        rc = Redirect(setup.Actions(), spec.stderrFd, 2, O_WRONLY);
    }
    if (rc != 0) {
        TraceErrno(kBackend, "posix_spawn set-up for", spec.path, rc);
        return rc;
    }

    std::vector<std::string> args = spec.argv;
    std::vector<char*> cargv;
    for (auto& a : args) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);
    std::vector<std::string> env;
    env.emplace_back(kChildPath);
    env.insert(env.end(), spec.environment.begin(), spec.environment.end());
    std::vector<char*> cenv;
    for (auto& e : env) {
        cenv.push_back(e.data());
    }
    cenv.push_back(nullptr);

    rc = posix_spawn(pid, spec.path.c_str(), setup.Actions(), setup.Attr(), cargv.data(),
                     cenv.data());
    if (rc != 0) {
        TraceErrno(kBackend, "posix_spawn of", spec.path, rc);
    }
    return rc;
}

int WaitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace plat
