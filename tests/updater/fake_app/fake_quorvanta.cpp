// Stands in for the application: notes each start (with its working folder) in the file named
// by QV_FAKE_APP_LOG, then runs until its standard input ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main()
{
    if (const char *log = std::getenv("QV_FAKE_APP_LOG")) {
        char cwd[4096] = {};
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = '\0';
        if (std::FILE *file = std::fopen(log, "a")) {
            // Signals the updater ignores must not stay ignored in the program it starts.
            struct sigaction pipeAction
            {};
            sigaction(SIGPIPE, nullptr, &pipeAction);
            std::fprintf(file, "started %s%s\n", cwd,
                         pipeAction.sa_handler == SIG_IGN ? " with SIGPIPE ignored" : "");
            std::fclose(file);
        }
    }
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
