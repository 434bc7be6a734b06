#include "camera/GstVideoSources.h"

#include <gst/gst.h>

struct GstVideoSources::Monitor
{
    GstDeviceMonitor *handle = nullptr;
    bool started = false;

    Monitor()
    {
        gst_init(nullptr, nullptr);
        handle = gst_device_monitor_new();
        gst_device_monitor_add_filter(handle, "Video/Source", nullptr);
        started = gst_device_monitor_start(handle);
    }
    ~Monitor()
    {
        if (started)
            gst_device_monitor_stop(handle);
        gst_object_unref(handle);
    }
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;
};

GstVideoSources::GstVideoSources() : monitor(std::make_unique<Monitor>()) {}

GstVideoSources &GstVideoSources::instance()
{
    // Never destroyed: it must outlive every camera list, and GStreamer is not torn down at exit.
    static GstVideoSources *const sources = new GstVideoSources;
    return *sources;
}

GstVideoSources::~GstVideoSources() = default;

bool GstVideoSources::isWatching() const
{
    return monitor->started;
}

QStringList GstVideoSources::names() const
{
    QStringList names;
    if (!monitor->started)
        return names;
    GList *devices = gst_device_monitor_get_devices(monitor->handle);
    for (GList *item = devices; item; item = item->next) {
        gchar *name = gst_device_get_display_name(GST_DEVICE(item->data));
        names.append(QString::fromUtf8(name));
        g_free(name);
    }
    g_list_free_full(devices, gst_object_unref);
    return names;
}
