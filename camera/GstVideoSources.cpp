/*
 * Collects video source names by walking GStreamer's device provider factories and asking each
 * suitable provider for its devices in turn. An empty list means that providers were asked and
 * named no video source; nullopt means GStreamer is not initialised or no suitable provider could
 * be obtained.
 */
#include "camera/GstVideoSources.h"

#include <gst/gst.h>

namespace {

void appendDeviceNames(GstDeviceProvider *provider, QStringList &names)
{
    GList *devices = gst_device_provider_get_devices(provider);
    for (GList *item = devices; item; item = item->next) {
        GstDevice *device = GST_DEVICE(item->data);
        if (!gst_device_has_classes(device, "Video/Source"))
            continue;
        gchar *name = gst_device_get_display_name(device);
        names.append(QString::fromUtf8(name));
        g_free(name);
    }
    // The list owns a reference to each device, so devices and list nodes are released together,
    // including the devices skipped above.
    g_list_free_full(devices, gst_object_unref);
}

} // namespace

std::optional<QStringList> gstVideoSourceNames()
{
    if (!gst_is_initialized())
        return std::nullopt;
    GList *factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_NONE);
    QStringList names;
    bool asked = false;
    for (GList *item = factories; item; item = item->next) {
        GstDeviceProviderFactory *factory = GST_DEVICE_PROVIDER_FACTORY(item->data);
        if (!gst_device_provider_factory_has_classes(factory, "Video/Source"))
            continue;
        GstDeviceProvider *provider = gst_device_provider_factory_get(factory);
        if (!provider)
            continue;
        appendDeviceNames(provider, names);
        gst_object_unref(provider);
        asked = true;
    }
    gst_plugin_feature_list_free(factories);
    if (!asked)
        return std::nullopt;
    return names;
}
