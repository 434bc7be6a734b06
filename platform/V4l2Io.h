#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// The few system calls the camera property backend makes on a V4L2 node, behind an interface so
// the control mapping can run against a scripted device in tests and benchmarks.
namespace platform {

class V4l2Io
{
public:
    virtual ~V4l2Io() = default;

    // The "/dev/videoN" nodes of the system, in numeric order of N.
    virtual QStringList videoNodes() = 0;
    // A descriptor (>= 0), or -errno when the node cannot be opened.
    virtual int openNode(const QString &path) = 0;
    virtual void closeNode(int fd) = 0;
    // One ioctl: 0 on success, else the errno of the failure.
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
};

// The real system calls; one shared instance.
std::shared_ptr<V4l2Io> systemV4l2Io();

// An open node, closed through its layer when the object dies.
class V4l2Node
{
public:
    V4l2Node() = default;
    V4l2Node(std::shared_ptr<V4l2Io> io, int fd);
    ~V4l2Node();
    V4l2Node(V4l2Node &&other) noexcept;
    V4l2Node &operator=(V4l2Node &&other) noexcept;
    V4l2Node(const V4l2Node &) = delete;
    V4l2Node &operator=(const V4l2Node &) = delete;

    bool isOpen() const { return io && fd >= 0; }
    int ioctl(unsigned long request, void *arg) const;

private:
    void reset();

    std::shared_ptr<V4l2Io> io;
    int fd = -1;
};

} // namespace platform
