// Preloaded into a program under test: at the Nth call of one kind of file-system call, kills
// the program with SIGKILL before the call is made (as a power cut or an out-of-memory kill
// would), or plants a symbolic link and lets the call go on (as another user would meanwhile).
//   QUORVANTA_TEST_SYSCALL_FAULT  = <kind>:<N>, kind one of rename, link, write, fsync, unlink
//                                   (write counts writes to regular files only)
//   QUORVANTA_TEST_SYSCALL_PLANT  = <path>:<link target> to plant instead of killing
//   QUORVANTA_TEST_SYSCALL_FIRED  = a file created when the Nth call came (optional)
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Fault
{
    std::string kind;
    long at = 0;
    std::string plantPath, plantTarget;
};

const Fault &fault()
{
    static const Fault configured = [] {
        Fault f;
        if (const char *text = std::getenv("QUORVANTA_TEST_SYSCALL_FAULT")) {
            const std::string spec = text;
            const size_t colon = spec.find(':');
            if (colon != std::string::npos) {
                f.kind = spec.substr(0, colon);
                f.at = std::atol(spec.c_str() + colon + 1);
            }
        }
        if (const char *text = std::getenv("QUORVANTA_TEST_SYSCALL_PLANT")) {
            const std::string spec = text;
            const size_t colon = spec.find(':');
            if (colon != std::string::npos) {
                f.plantPath = spec.substr(0, colon);
                f.plantTarget = spec.substr(colon + 1);
            }
        }
        return f;
    }();
    return configured;
}

template <typename Function> Function real(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void plant(const Fault &f)
{
    // Put in place the way a hostile neighbour would: a link made aside, renamed over the name.
    const std::string aside = f.plantPath + ".planted";
    ::symlink(f.plantTarget.c_str(), aside.c_str());
    real<int (*)(const char *, const char *)>("rename")(aside.c_str(), f.plantPath.c_str());
}

void count(const char *kind)
{
    static std::atomic<long> calls{0};
    const Fault &f = fault();
    if (f.kind != kind || ++calls != f.at)
        return;
    if (const char *fired = std::getenv("QUORVANTA_TEST_SYSCALL_FIRED"))
        ::close(::open(fired, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (f.plantPath.empty())
        ::kill(::getpid(), SIGKILL);
    else
        plant(f);
}

bool isRegularFile(int fd)
{
    struct stat status = {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

extern "C" {

int rename(const char *from, const char *to)
{
    count("rename");
    return real<int (*)(const char *, const char *)>("rename")(from, to);
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    count("rename");
    return real<int (*)(int, const char *, int, const char *)>("renameat")(fromDir, from, toDir,
                                                                           to);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
    count("rename");
    return real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(
        fromDir, from, toDir, to, flags);
}

int link(const char *from, const char *to)
{
    count("link");
    return real<int (*)(const char *, const char *)>("link")(from, to);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    count("link");
    return real<int (*)(int, const char *, int, const char *, int)>("linkat")(fromDir, from, toDir,
                                                                              to, flags);
}

ssize_t write(int fd, const void *data, size_t size)
{
    if (isRegularFile(fd))
        count("write");
    return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, data, size);
}

int fsync(int fd)
{
    count("fsync");
    return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    count("fsync");
    return real<int (*)(int)>("fdatasync")(fd);
}

int unlink(const char *path)
{
    count("unlink");
    return real<int (*)(const char *)>("unlink")(path);
}

int unlinkat(int dir, const char *path, int flags)
{
    count("unlink");
    return real<int (*)(int, const char *, int)>("unlinkat")(dir, path, flags);
}

} // extern "C"
