#pragma once

#include <functional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvtest {

// The local account that tests act as when they need someone besides the file's owner.
inline constexpr uid_t anotherAccount = 65534;

// Runs `work` in a child process as anotherAccount (its own group, no others) and returns what
// `work` returned; empty when the child could not become that account. Becoming it takes root,
// and the account must be able to reach every path that `work` uses.
inline std::string asAnotherAccount(const std::function<std::string()> &work)
{
    int results[2];
    if (::pipe2(results, O_CLOEXEC) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(results[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(anotherAccount) != 0 ||
            ::setuid(anotherAccount) != 0)
            ::_exit(1);
        const std::string result = work();
        for (size_t written = 0; written < result.size();) {
            const ssize_t n = ::write(results[1], result.data() + written, result.size() - written);
            if (n <= 0)
                ::_exit(1);
            written += size_t(n);
        }
        ::_exit(0);
    }
    ::close(results[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; child > 0 && (n = ::read(results[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, size_t(n));
    ::close(results[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return result;
}

} // namespace qvtest
