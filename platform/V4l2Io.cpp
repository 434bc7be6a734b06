/*
 * Reaches V4L2 nodes through plain system calls and ties a descriptor to an owning object. The
 * system implementation lists nodes, opens them and issues ioctls, turning errno into return
 * values; V4l2Node keeps the descriptor together with the layer it was given and closes it through
 * that same layer. Outside Linux, opens and ioctls report ENODEV.
 */
#include "platform/V4l2Io.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <utility>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace platform {
namespace {

class SystemV4l2Io final : public V4l2Io
{
public:
    QStringList videoNodes() override
    {
        static const QRegularExpression nodeName(QStringLiteral("^video(\\d+)$"));
        QList<std::pair<int, QString>> numbered;
        const QDir dev(QStringLiteral("/dev"));
        // Device nodes are listed only with QDir::System; Files alone would leave them out.
        const QStringList names =
            dev.entryList({QStringLiteral("video*")}, QDir::System | QDir::Files | QDir::Dirs);
        for (const QString &name : names) {
            const QRegularExpressionMatch match = nodeName.match(name);
            if (match.hasMatch())
                numbered.append({match.captured(1).toInt(), dev.filePath(name)});
        }
        // Sorting by number puts video2 before video10, which the order by name would not.
        std::sort(numbered.begin(), numbered.end());
        QStringList paths;
        for (const auto &[number, path] : numbered)
            paths.append(path);
        return paths;
    }

    int openNode(const QString &path) override
    {
#ifdef Q_OS_LINUX
        // Non-blocking: the capture stream belongs to Qt Multimedia, we only touch controls.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
#else
        Q_UNUSED(path);
        return -ENODEV;
#endif
    }

    void closeNode(int fd) override
    {
#ifdef Q_OS_LINUX
        if (fd >= 0)
            ::close(fd);
#else
        Q_UNUSED(fd);
#endif
    }

    int ioctl(int fd, unsigned long request, void *arg) override
    {
#ifdef Q_OS_LINUX
        // A signal may interrupt the call; a few retries bound the time spent here.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (::ioctl(fd, request, arg) == 0)
                return 0;
            if (errno != EINTR)
                return errno;
        }
        return EINTR;
#else
        Q_UNUSED(fd);
        Q_UNUSED(request);
        Q_UNUSED(arg);
        return ENODEV;
#endif
    }
};

} // namespace

std::shared_ptr<V4l2Io> systemV4l2Io()
{
    static const std::shared_ptr<V4l2Io> io = std::make_shared<SystemV4l2Io>();
    return io;
}

V4l2Node::V4l2Node(std::shared_ptr<V4l2Io> io, int fd) : io(std::move(io)), fd(fd) {}

V4l2Node::~V4l2Node()
{
    reset();
}

// The source is left with fd -1 and no layer, so its destructor closes nothing.
V4l2Node::V4l2Node(V4l2Node &&other) noexcept
    : io(std::move(other.io)), fd(std::exchange(other.fd, -1))
{}

V4l2Node &V4l2Node::operator=(V4l2Node &&other) noexcept
{
    // Without this test a self-move would close the descriptor and lose the layer.
    if (this != &other) {
        reset();
        io = std::move(other.io);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

int V4l2Node::ioctl(unsigned long request, void *arg) const
{
    // A default-built or moved-from node answers EBADF here instead of calling through a null
    // layer.
    return isOpen() ? io->ioctl(fd, request, arg) : EBADF;
}

void V4l2Node::reset()
{
    // The close comes before io is let go, since this may be the last reference to the layer.
    if (io && fd >= 0)
        io->closeNode(fd);
    fd = -1;
    io.reset();
}

} // namespace platform
