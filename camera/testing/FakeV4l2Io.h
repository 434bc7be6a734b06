#pragma once

#include "platform/V4l2Io.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

#include <functional>

#include <linux/videodev2.h>

// A scripted V4L2 layer: nodes with capabilities and controls that answer the ioctls of the
// camera property backend the way the kernel does, a record of every call, forced errnos and a
// per-ioctl delay.
class FakeV4l2Io final : public platform::V4l2Io
{
public:
    struct Control
    {
        quint32 type = V4L2_CTRL_TYPE_INTEGER;
        qint32 min = 0;
        qint32 max = 0;
        qint32 step = 1;
        qint32 defaultValue = 0;
        qint32 value = 0;
        quint32 flags = 0;
        QSet<qint32> menuItems; // menu indexes the device offers
    };

    struct Node
    {
        QString card;
        quint32 deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        QMap<quint32, Control> controls;
        int openErrno = 0;
    };

    // One extended-control request as the backend sent it.
    struct ExtRequest
    {
        unsigned long request = 0;
        quint32 ctrlClass = 0;
        QList<QPair<quint32, qint32>> controls; // id, value (as sent for a set)
    };

    QMap<QString, Node> nodes; // by path
    QList<unsigned long> ioctls;
    QList<ExtRequest> extRequests;
    QHash<unsigned long, int> failWith; // request -> errno for every such call
    int delayMs = 0;
    std::function<void()> onOpen; // called on every open, before it is answered
    int openCount = 0;
    int closeCount = 0;

    // A UVC microscope: exposure 3..2047 with a manual/aperture-priority menu, white balance
    // with its auto switch, brightness, contrast, sharpness, gamma, backlight and gain.
    static Node uvcMicroscope(const QString &card);
    // The metadata node a UVC camera has beside its capture node.
    static Node metadataNode(const QString &card);

    QStringList videoNodes() override;
    int openNode(const QString &path) override;
    void closeNode(int fd) override;
    int ioctl(int fd, unsigned long request, void *arg) override;

    qint32 value(const QString &path, quint32 id) const;

private:
    int querycap(Node &node, v4l2_capability *caps);
    int queryctrl(Node &node, v4l2_queryctrl *query);
    int querymenu(Node &node, v4l2_querymenu *item);
    int getControls(Node &node, v4l2_ext_controls *request);
    int setControls(Node &node, v4l2_ext_controls *request);

    QHash<int, QString> openFds;
    int nextFd = 3;
};
