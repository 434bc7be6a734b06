/*
 * Drives the scripted test camera by setting and reading properties on its GStreamer device
 * provider. The provider is one shared instance per process, so its script outlasts this object;
 * the constructor therefore resets it and the destructor undoes what could disturb the next user.
 */
#include "GstTestCamera.h"

#include <QDir>

#include <gst/gst.h>

#include <vector>

GstTestCamera::GstTestCamera()
{
    gst_init(nullptr, nullptr);
    // Returns a reference that the destructor gives back, or null when the plugin is not found.
    provider = gst_device_provider_factory_get_by_name("qvtestcamprovider");
    if (!provider)
        qFatal("the test camera plugin is not loaded from %s", QUORVANTA_TEST_GST_PLUGIN_DIR);
    setPresent(true);
    setFiles({});
    setStartError({});
    setStallAfter(-1);
    setVanishAfter(-1);
}

GstTestCamera::~GstTestCamera()
{
    setStallAfter(-1);
    setVanishAfter(-1);
    setPresent(true);
    gst_object_unref(provider);
}

void GstTestCamera::setFiles(const QStringList &paths)
{
    // The pointer list refers to the bytes held here, so these are filled first and kept until the
    // property is set. The null added at the end marks the end of the list.
    std::vector<QByteArray> bytes;
    std::vector<const char *> list;
    for (const QString &path : paths)
        bytes.push_back(QDir::toNativeSeparators(path).toLocal8Bit());
    for (const QByteArray &b : bytes)
        list.push_back(b.constData());
    list.push_back(nullptr);
    g_object_set(provider, "files", list.data(), nullptr);
}

void GstTestCamera::setStartError(const QString &text)
{
    g_object_set(provider, "start-error", text.toUtf8().constData(), nullptr);
}

void GstTestCamera::setStallAfter(int frames)
{
    g_object_set(provider, "stall-after", frames, nullptr);
}

void GstTestCamera::setVanishAfter(int frames)
{
    g_object_set(provider, "vanish-after", frames, nullptr);
}

void GstTestCamera::setPresent(bool present)
{
    g_object_set(provider, "present", gboolean(present), nullptr);
}

quint64 GstTestCamera::framesServed() const
{
    // g_object_get writes through the pointer, so the variable must have exactly the property's
    // type.
    guint64 frames = 0;
    g_object_get(provider, "frames-served", &frames, nullptr);
    return frames;
}

int GstTestCamera::running() const
{
    gint count = 0;
    g_object_get(provider, "running", &count, nullptr);
    return count;
}
