// Stands in for the application: notes each start (with its working folder, and the message of
// an update failure marker it would show) in the file named by QV_FAKE_APP_LOG, then runs until
// its standard input ends.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The "message=" line of the marker the updater was told to leave, or empty.
void readMarkerMessage(char *message, size_t size)
{
    message[0] = '\0';
    const char *marker = std::getenv("QUORVANTA_UPDATE_FAILURE_MARKER");
    std::FILE *file = marker ? std::fopen(marker, "r") : nullptr;
    if (!file)
        return;
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "message=", 8) == 0) {
            line[std::strcspn(line, "\n")] = '\0';
            std::snprintf(message, size, "%s", line + 8);
            break;
        }
    }
    std::fclose(file);
}

} // namespace

int main()
{
    if (const char *log = std::getenv("QV_FAKE_APP_LOG")) {
        char cwd[4096] = {};
        if (!getcwd(cwd, sizeof cwd))
            cwd[0] = '\0';
        char message[1024];
        readMarkerMessage(message, sizeof message);
        if (std::FILE *file = std::fopen(log, "a")) {
            // Signals the updater ignores must not stay ignored in the program it starts.
            struct sigaction pipeAction
            {};
            sigaction(SIGPIPE, nullptr, &pipeAction);
            std::fprintf(file, "started %s%s%s%s\n", cwd,
                         pipeAction.sa_handler == SIG_IGN ? " with SIGPIPE ignored" : "",
                         message[0] ? " showing " : "", message);
            std::fclose(file);
        }
    }
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
