// Stands in for the application: notes each start (with its working folder) in the file named
// by QV_FAKE_APP_LOG, then runs until its standard input ends.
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
            std::fprintf(file, "started %s\n", cwd);
            std::fclose(file);
        }
    }
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
