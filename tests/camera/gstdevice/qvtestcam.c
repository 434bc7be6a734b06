/* A camera for tests: a device provider that shows one "Video/Source" device with the formats of
 * a UVC microscope, and its source element, which plays JPEG files (motion JPEG) or a moving
 * pattern (YUYV). Everything it does is scripted through properties of the provider, which the
 * device monitor shares as one instance. Loaded only by tests, through GST_PLUGIN_PATH. */

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <string.h>

/* Used both as the device's path property and in the error text of a failed start, so the two
   agree. */
#define QV_DEVICE_PATH "/dev/video42"
#define QV_DEVICE_NAME "QV Test Microscope"

/* ---- the script, shared by the provider and every source it created ---- */

typedef struct
{
    /* Guards the whole script and also the flushing flag of the sources. It is not recursive, so
       signals and messages that could lead back into a property call are sent without it. */
    GMutex lock;
    /* Signalled when the script changes or a source is told to stop. Since all sources share it, a
       woken source has to check its own condition again. */
    GCond changed;
    gchar **files;       /* JPEG files, played in turn; a name with "WxH" serves only that size */
    gchar *startError;   /* non-empty: start fails with this resource error text */
    gint startErrorCode; /* GstResourceError */
    gint stallAfter;     /* frames, then no more until stopped; < 0: never */
    gint vanishAfter;    /* frames, then the device is unplugged; < 0: never */
    guint intervalMs;    /* between two frames */
    /* Counts over all sources and is not set back by a restart, unlike the source's own produced
       count. */
    guint64 framesServed;
    gint running;     /* sources between start and stop */
    guint generation; /* bumped on every change, wakes a waiting source */
} QvScript;

/* One static instance for the process, zeroed at load, so there are no files and no start error
   until a test sets them. */
static QvScript script;

/* Runs once from plugin_init, before a provider or source can exist. The values repeat the
   defaults of the property specs, because GObject does not apply those defaults by itself to
   properties without a construct flag. */
static void script_init(void)
{
    g_mutex_init(&script.lock);
    g_cond_init(&script.changed);
    script.stallAfter = -1;
    script.vanishAfter = -1;
    script.intervalMs = 33;
    script.startErrorCode = GST_RESOURCE_ERROR_BUSY;
}

/* ---- the device provider ---- */

#define QV_TYPE_PROVIDER (qv_provider_get_type())
G_DECLARE_FINAL_TYPE(QvProvider, qv_provider, QV, PROVIDER, GstDeviceProvider)
#define QV_TYPE_DEVICE (qv_device_get_type())
G_DECLARE_FINAL_TYPE(QvDevice, qv_device, QV, DEVICE, GstDevice)
#define QV_TYPE_SRC (qv_src_get_type())
G_DECLARE_FINAL_TYPE(QvSrc, qv_src, QV, SRC, GstPushSrc)

struct _QvProvider
{
    GstDeviceProvider parent;
    /* Whether the camera counts as plugged in. The sources read it through theProvider, so
       unplugging also makes later starts fail. */
    gboolean present;
    GstDevice *device; /* one object for probing and monitoring, so a removal matches it */
};

struct _QvDevice
{
    GstDevice parent;
};

G_DEFINE_TYPE(QvProvider, qv_provider, GST_TYPE_DEVICE_PROVIDER)
G_DEFINE_TYPE(QvDevice, qv_device, GST_TYPE_DEVICE)

static QvProvider *theProvider; /* weak: set while the provider lives */

enum
{
    /* GObject property ids start at 1, so the zero entry only takes up the invalid value. */
    PROP_0,
    PROP_PRESENT,
    PROP_FILES,
    PROP_START_ERROR,
    PROP_START_ERROR_CODE,
    PROP_STALL_AFTER,
    PROP_VANISH_AFTER,
    PROP_INTERVAL_MS,
    PROP_FRAMES_SERVED,
    PROP_RUNNING,
};

/* Returns a new reference that the caller must release. Both the device and its source use this
   list, so what the device offers is also what the source can negotiate. */
static GstCaps *device_caps(void)
{
    return gst_caps_from_string("image/jpeg, width=1920, height=1080, framerate=30/1; "
                                "image/jpeg, width=1280, height=720, framerate=30/1; "
                                "image/jpeg, width=640, height=480, framerate=30/1; "
                                "video/x-raw, format=YUY2, width=1920, height=1080, framerate=5/1; "
                                "video/x-raw, format=YUY2, width=1280, height=720, framerate=10/1; "
                                "video/x-raw, format=YUY2, width=640, height=480, framerate=30/1");
}

/* Returns a floating reference, which qv_provider_init turns into a real one. */
static GstDevice *make_device(void)
{
    GstCaps *caps = device_caps();
    GstStructure *props =
        gst_structure_new("qvtestcamprovider", "device.path", G_TYPE_STRING, QV_DEVICE_PATH, NULL);
    GstDevice *device = g_object_new(QV_TYPE_DEVICE, "display-name", QV_DEVICE_NAME, "caps", caps,
                                     "device-class", "Video/Source", "properties", props, NULL);
    /* The device keeps its own hold on the caps and the properties, so the local ones are released
       here. */
    gst_caps_unref(caps);
    gst_structure_free(props);
    return device;
}

static GstElement *qv_device_create_element(GstDevice *device, const gchar *name)
{
    (void)device;
    /* Each call makes a new source. It needs no link to the device, since all sources take their
       behaviour from the shared script. */
    return gst_element_factory_make("qvtestcamsrc", name);
}

static void qv_device_class_init(QvDeviceClass *klass)
{
    GST_DEVICE_CLASS(klass)->create_element = qv_device_create_element;
}

static void qv_device_init(QvDevice *self)
{
    (void)self;
}

/* The caller owns the list and the references in it, hence the extra ref. An unplugged device
   gives NULL, which is the empty list. */
static GList *qv_provider_probe(GstDeviceProvider *provider)
{
    QvProvider *self = QV_PROVIDER(provider);
    return self->present ? g_list_append(NULL, gst_object_ref(self->device)) : NULL;
}

/* Reports a device that is already plugged in when monitoring starts. Later changes are reported
   by set_present. */
static gboolean qv_provider_start(GstDeviceProvider *provider)
{
    QvProvider *self = QV_PROVIDER(provider);
    if (self->present)
        gst_device_provider_device_add(provider, self->device);
    return TRUE;
}

/* Nothing to undo, because start creates no thread or watch. */
static void qv_provider_stop(GstDeviceProvider *provider)
{
    (void)provider;
}

static void set_present(QvProvider *self, gboolean present)
{
    GstDeviceProvider *provider = GST_DEVICE_PROVIDER(self);
    /* Setting the same value again must not announce the device twice or remove one that is gone. */
    if (self->present == present)
        return;
    /* Stored before the check for a started provider, so a change made earlier is not lost:
       qv_provider_start reads the flag later. */
    self->present = present;
    if (!gst_device_provider_is_started(provider))
        return;
    if (present) {
        gst_device_provider_device_add(provider, self->device);
        return;
    }
    /* The returned list is a copy holding its own references, so devices can be removed while
       walking it, and the references are dropped afterwards. */
    GList *devices = gst_device_provider_get_devices(provider);
    for (GList *item = devices; item; item = item->next)
        gst_device_provider_device_remove(provider, GST_DEVICE(item->data));
    g_list_free_full(devices, gst_object_unref);
}

static void qv_provider_set_property(GObject *object, guint id, const GValue *value,
                                     GParamSpec *spec)
{
    QvProvider *self = QV_PROVIDER(object);
    /* Handled before the lock is taken. Adding or removing a device posts a message, and a handler
       that reads a property of this provider in the same thread would otherwise wait for the lock
       forever. */
    if (id == PROP_PRESENT) {
        set_present(self, g_value_get_boolean(value));
        return;
    }
    g_mutex_lock(&script.lock);
    switch (id) {
    case PROP_FILES:
        /* The old list is freed and the new one copied under the lock, because load_frames walks
           it from another thread. A NULL list is allowed and means no files. */
        g_strfreev(script.files);
        script.files = g_value_dup_boxed(value);
        break;
    case PROP_START_ERROR:
        g_free(script.startError);
        script.startError = g_value_dup_string(value);
        break;
    case PROP_START_ERROR_CODE:
        script.startErrorCode = g_value_get_int(value);
        break;
    case PROP_STALL_AFTER:
        script.stallAfter = g_value_get_int(value);
        break;
    case PROP_VANISH_AFTER:
        script.vanishAfter = g_value_get_int(value);
        break;
    case PROP_INTERVAL_MS:
        script.intervalMs = g_value_get_uint(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
    ++script.generation;
    /* Wakes sources that are stalled without a time limit. Raising stall-after from 5 to 10, for
       instance, lets a source that stopped after 5 frames go on. A source in a normal interval
       just waits on until its deadline. */
    g_cond_broadcast(&script.changed);
    g_mutex_unlock(&script.lock);
}

static void qv_provider_get_property(GObject *object, guint id, GValue *value, GParamSpec *spec)
{
    QvProvider *self = QV_PROVIDER(object);
    /* The strings and the file list are copied into the value while the lock is held, so the
       caller's copy stays valid when the script changes. */
    g_mutex_lock(&script.lock);
    switch (id) {
    case PROP_PRESENT:
        g_value_set_boolean(value, self->present);
        break;
    case PROP_FILES:
        g_value_set_boxed(value, script.files);
        break;
    case PROP_START_ERROR:
        g_value_set_string(value, script.startError);
        break;
    case PROP_START_ERROR_CODE:
        g_value_set_int(value, script.startErrorCode);
        break;
    case PROP_STALL_AFTER:
        g_value_set_int(value, script.stallAfter);
        break;
    case PROP_VANISH_AFTER:
        g_value_set_int(value, script.vanishAfter);
        break;
    case PROP_INTERVAL_MS:
        g_value_set_uint(value, script.intervalMs);
        break;
    case PROP_FRAMES_SERVED:
        g_value_set_uint64(value, script.framesServed);
        break;
    case PROP_RUNNING:
        g_value_set_int(value, script.running);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
    g_mutex_unlock(&script.lock);
}

static void qv_provider_finalize(GObject *object)
{
    /* A newer provider may have taken this pointer over, so it is cleared only if it still points
       to this object. */
    if (theProvider == QV_PROVIDER(object))
        theProvider = NULL;
    gst_object_unref(QV_PROVIDER(object)->device);
    G_OBJECT_CLASS(qv_provider_parent_class)->finalize(object);
}

static void qv_provider_class_init(QvProviderClass *klass)
{
    GObjectClass *object = G_OBJECT_CLASS(klass);
    GstDeviceProviderClass *provider = GST_DEVICE_PROVIDER_CLASS(klass);
    object->set_property = qv_provider_set_property;
    object->get_property = qv_provider_get_property;
    object->finalize = qv_provider_finalize;
    provider->probe = qv_provider_probe;
    provider->start = qv_provider_start;
    provider->stop = qv_provider_stop;
    /* No construct flag, so creating a provider does not overwrite a script that has already been
       set. */
    const GParamFlags rw = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS;
    g_object_class_install_property(object, PROP_PRESENT,
                                    g_param_spec_boolean("present", "", "", TRUE, rw));
    g_object_class_install_property(object, PROP_FILES,
                                    g_param_spec_boxed("files", "", "", G_TYPE_STRV, rw));
    g_object_class_install_property(object, PROP_START_ERROR,
                                    g_param_spec_string("start-error", "", "", NULL, rw));
    g_object_class_install_property(
        object, PROP_START_ERROR_CODE,
        g_param_spec_int("start-error-code", "", "", 0, 100, GST_RESOURCE_ERROR_BUSY, rw));
    /* For both limits -1 means never, while 0 applies before the first frame. */
    g_object_class_install_property(object, PROP_STALL_AFTER,
                                    g_param_spec_int("stall-after", "", "", -1, G_MAXINT, -1, rw));
    g_object_class_install_property(object, PROP_VANISH_AFTER,
                                    g_param_spec_int("vanish-after", "", "", -1, G_MAXINT, -1, rw));
    g_object_class_install_property(object, PROP_INTERVAL_MS,
                                    g_param_spec_uint("interval-ms", "", "", 0, 10000, 33, rw));
    /* Read-only, like running below: tests watch these two values but cannot set them. */
    g_object_class_install_property(object, PROP_FRAMES_SERVED,
                                    g_param_spec_uint64("frames-served", "", "", 0, G_MAXUINT64, 0,
                                                        G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
    g_object_class_install_property(object, PROP_RUNNING,
                                    g_param_spec_int("running", "", "", 0, G_MAXINT, 0,
                                                     G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
    gst_device_provider_class_set_static_metadata(provider, "QV test camera provider",
                                                  "Video/Source", "Scripted microscope for tests",
                                                  "Quorvanta");
}

static void qv_provider_init(QvProvider *self)
{
    self->present = TRUE;
    /* Takes over the floating reference, so the device lives as long as the provider and adding or
       removing it does not free it. */
    self->device = gst_object_ref_sink(make_device());
    theProvider = self;
}

/* ---- the source element ---- */

struct _QvSrc
{
    GstPushSrc parent;
    /* Chosen by the negotiated caps: TRUE plays files, FALSE draws the pattern. */
    gboolean jpeg;
    gint width, height;
    gint fpsN, fpsD;
    GPtrArray *frames; /* GBytes of the JPEG files for this size */
    /* Index of the next frame to play; it wraps around at the end of the array. */
    guint next;
    /* Frames since the last start. The stall and vanish limits are compared with this, so a
       restarted source can serve that many again. */
    guint64 produced;
    /* Set while a stop or flush is under way and guarded by script.lock; the waiting loop ends
       when it sees it. */
    gboolean flushing;
};

G_DEFINE_TYPE(QvSrc, qv_src, GST_TYPE_PUSH_SRC)

static GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("image/jpeg; video/x-raw, format=YUY2"));

static GstCaps *qv_src_get_caps(GstBaseSrc *base, GstCaps *filter)
{
    (void)base;
    GstCaps *caps = device_caps();
    if (filter) {
        /* The filter goes first, so the result keeps the caller's order of preference. The
           intersection is a new object, and the full list is released. */
        GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(caps);
        caps = both;
    }
    return caps;
}

/* Loads the files for the negotiated size. The first pass takes names that contain this size or no
   size at all; only if that loads nothing does the second pass take any file. At 640x480,
   "a_1280x720.jpg" is left out while "plain.jpg" or "b_640x480.jpg" is loaded. */
static void load_frames(QvSrc *self)
{
    /* Shrinking the array releases the frames of the previous size through its free function. */
    g_ptr_array_set_size(self->frames, 0);
    gchar *size = g_strdup_printf("%dx%d", self->width, self->height);
    /* Held while the files are read, because setting the property frees the list this loop walks. */
    g_mutex_lock(&script.lock);
    for (int pass = 0; pass < 2 && self->frames->len == 0; ++pass) {
        for (gchar **file = script.files; file && *file; ++file) {
            gchar *base = g_path_get_basename(*file);
            const gboolean sized =
                strstr(base, "x") && g_regex_match_simple("[0-9]+x[0-9]+", base, 0, 0);
            const gboolean fits = pass == 1 || !sized || strstr(base, size);
            g_free(base);
            gchar *data = NULL;
            gsize length = 0;
            /* A file that cannot be read is skipped without an error. The bytes take over the
               data, so it is not freed here. */
            if (fits && g_file_get_contents(*file, &data, &length, NULL))
                g_ptr_array_add(self->frames, g_bytes_new_take(data, length));
        }
    }
    g_mutex_unlock(&script.lock);
    g_free(size);
    self->next = 0;
}

/* The files are read here and not in start, because the size is known only once caps are fixed. A
   new file list therefore takes effect at the next negotiation. */
static gboolean qv_src_set_caps(GstBaseSrc *base, GstCaps *caps)
{
    QvSrc *self = QV_SRC(base);
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    self->jpeg = gst_structure_has_name(s, "image/jpeg");
    if (!gst_structure_get_int(s, "width", &self->width) ||
        !gst_structure_get_int(s, "height", &self->height))
        return FALSE;
    /* The rate is used only for the duration put on the buffers. The real pace comes from
       interval-ms, so tests can run faster than the caps say. */
    if (!gst_structure_get_fraction(s, "framerate", &self->fpsN, &self->fpsD)) {
        self->fpsN = 30;
        self->fpsD = 1;
    }
    if (self->jpeg)
        load_frames(self);
    return TRUE;
}

static gboolean qv_src_start(GstBaseSrc *base)
{
    QvSrc *self = QV_SRC(base);
    /* The script is copied under the lock and the errors are posted after it is released, since a
       message handler may read the provider's properties. */
    g_mutex_lock(&script.lock);
    gchar *error = g_strdup(script.startError);
    const gint code = script.startErrorCode;
    const gboolean present = theProvider && theProvider->present;
    g_mutex_unlock(&script.lock);
    /* Tested before the scripted error, so an unplugged camera reports "not found" whatever
       start-error says. */
    if (!present) {
        g_free(error);
        GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                          ("Cannot identify device '%s'.", QV_DEVICE_PATH), (NULL));
        return FALSE;
    }
    if (error && *error) {
        /* Called directly because the code is a run-time value, while the GST_ELEMENT_ERROR macro
           needs its name written out. The function takes over the text, hence the copy. */
        gst_element_message_full(GST_ELEMENT(self), GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, code,
                                 g_strdup(error), NULL, __FILE__, GST_FUNCTION, __LINE__);
        g_free(error);
        return FALSE;
    }
    g_free(error);
    self->produced = 0;
    self->flushing = FALSE;
    g_mutex_lock(&script.lock);
    /* Reached only by a start that succeeds. The base class does not call stop after a failed
       start, so the count stays balanced. */
    ++script.running;
    g_mutex_unlock(&script.lock);
    return TRUE;
}

static gboolean qv_src_stop(GstBaseSrc *base)
{
    (void)base;
    g_mutex_lock(&script.lock);
    --script.running;
    g_mutex_unlock(&script.lock);
    return TRUE;
}

/* Called from another thread to make create return. Flag and broadcast happen under the lock, so
   the change cannot fall between the source's check and its wait. */
static gboolean qv_src_unlock(GstBaseSrc *base)
{
    QvSrc *self = QV_SRC(base);
    g_mutex_lock(&script.lock);
    self->flushing = TRUE;
    g_cond_broadcast(&script.changed);
    g_mutex_unlock(&script.lock);
    return TRUE;
}

static gboolean qv_src_unlock_stop(GstBaseSrc *base)
{
    QvSrc *self = QV_SRC(base);
    g_mutex_lock(&script.lock);
    /* Without this the source would keep returning FLUSHING after a flush. */
    self->flushing = FALSE;
    g_mutex_unlock(&script.lock);
    return TRUE;
}

static GstBuffer *pattern_frame(QvSrc *self)
{
    /* YUY2 takes two bytes per pixel, so a 640 x 480 frame has rows of 1280 bytes and 614400 bytes
       in all. */
    const gsize stride = (gsize)self->width * 2;
    GstBuffer *buffer = gst_buffer_new_allocate(NULL, stride * self->height, NULL);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    /* The bar moves 16 pixels per frame and starts again at the left edge: at width 640, frame 39
       puts it at 624 and frame 40 at 0. */
    const gint bar = (gint)(self->produced * 16 % (guint64)self->width);
    for (gint y = 0; y < self->height; ++y) {
        guint8 *row = map.data + stride * y;
        for (gint x = 0; x < self->width; x += 2) {
            /* The bar is 32 pixels wide and brighter than the ramp behind it, which runs from 16
               to 16 + 199 = 215. Near the right edge it is cut off, not wrapped. */
            const guint8 luma = (x >= bar && x < bar + 32) ? 235 : (guint8)(16 + (x + y) % 200);
            /* Two pixels share one chroma pair, stored as luma, U, luma, V. A chroma of 128 is
               neutral, so the picture is grey. */
            row[x * 2] = luma;
            row[x * 2 + 1] = 128;
            row[x * 2 + 2] = luma;
            row[x * 2 + 3] = 128;
        }
    }
    gst_buffer_unmap(buffer, &map);
    return buffer;
}

/* Waits for the next frame time, a stop or a change of the script; FALSE when flushing. */
static gboolean wait_interval(QvSrc *self, gboolean forever)
{
    /* Call with script.lock held; the waits release it meanwhile. The deadline is in microseconds
       (33 ms gives 33000) and is fixed once, so early wake-ups do not lengthen the interval. */
    const gint64 deadline = g_get_monotonic_time() + (gint64)script.intervalMs * 1000;
    while (!self->flushing) {
        if (forever) {
            g_cond_wait(&script.changed, &script.lock);
            /* A stalled source has no deadline. It goes on only when the limit is lifted or raised
               above the frames already produced; other changes send it back to waiting. */
            if (script.stallAfter < 0 || self->produced < (guint64)script.stallAfter)
                return !self->flushing;
        } else if (!g_cond_wait_until(&script.changed, &script.lock, deadline)) {
            /* The wait gives FALSE when the deadline has passed, which here is the normal end of
               an interval. */
            return TRUE;
        }
    }
    return FALSE;
}

static GstFlowReturn qv_src_create(GstPushSrc *push, GstBuffer **out)
{
    QvSrc *self = QV_SRC(push);
    g_mutex_lock(&script.lock);
    /* The stall is checked before and after the wait, because the script may change in between.
       With stall-after 3, the frames for produced 0, 1 and 2 are served and the next call waits. */
    for (;;) {
        const gboolean stalled =
            script.stallAfter >= 0 && self->produced >= (guint64)script.stallAfter;
        if (!wait_interval(self, stalled)) {
            g_mutex_unlock(&script.lock);
            return GST_FLOW_FLUSHING;
        }
        if (!(script.stallAfter >= 0 && self->produced >= (guint64)script.stallAfter))
            break;
    }
    /* With vanish-after 5, five frames are served and the sixth call unplugs the device. */
    const gboolean vanish =
        script.vanishAfter >= 0 && self->produced >= (guint64)script.vanishAfter;
    g_mutex_unlock(&script.lock);

    if (vanish) {
        /* The removal is announced before the read error, so the device is already gone when the
           application handles the error. The lock has been released, as both steps can run outside
           handlers. */
        if (theProvider)
            g_object_set(theProvider, "present", FALSE, NULL);
        GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read from resource."),
                          ("poll error 1: No such device (19)"));
        return GST_FLOW_ERROR;
    }

    GstBuffer *buffer = NULL;
    if (self->jpeg) {
        /* Happens when no files are set or none could be read. The error is posted first because
           the base class expects the element itself to explain an error return. */
        if (self->frames->len == 0) {
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("No frames to play."), (NULL));
            return GST_FLOW_ERROR;
        }
        GBytes *bytes = g_ptr_array_index(self->frames, self->next);
        self->next = (self->next + 1) % self->frames->len;
        /* The buffer takes its own reference and shares the memory, so a file can be played many
           times without being copied. */
        buffer = gst_buffer_new_wrapped_bytes(bytes);
    } else {
        buffer = pattern_frame(self);
    }
    /* One second divided by the frame rate: 30/1 gives 33333333 ns. The timestamp is added by the
       base class. */
    const GstClockTime duration = gst_util_uint64_scale(GST_SECOND, self->fpsD, self->fpsN);
    GST_BUFFER_DURATION(buffer) = duration;
    ++self->produced;
    g_mutex_lock(&script.lock);
    ++script.framesServed;
    g_mutex_unlock(&script.lock);
    *out = buffer;
    return GST_FLOW_OK;
}

static void qv_src_finalize(GObject *object)
{
    /* Also releases the loaded frames through the array's free function. */
    g_ptr_array_unref(QV_SRC(object)->frames);
    G_OBJECT_CLASS(qv_src_parent_class)->finalize(object);
}

static void qv_src_class_init(QvSrcClass *klass)
{
    GObjectClass *object = G_OBJECT_CLASS(klass);
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass *base = GST_BASE_SRC_CLASS(klass);
    object->finalize = qv_src_finalize;
    base->get_caps = qv_src_get_caps;
    base->set_caps = qv_src_set_caps;
    base->start = qv_src_start;
    base->stop = qv_src_stop;
    base->unlock = qv_src_unlock;
    base->unlock_stop = qv_src_unlock_stop;
    /* The push source variant of create takes no offset or size, which suits a camera that
       delivers whole frames in order. */
    GST_PUSH_SRC_CLASS(klass)->create = qv_src_create;
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    gst_element_class_set_static_metadata(element, "QV test camera source", "Source/Video",
                                          "Scripted microscope frames", "Quorvanta");
}

static void qv_src_init(QvSrc *self)
{
    /* The free function makes the array the owner of its bytes, so load_frames and finalize need
       not release them one by one. */
    self->frames = g_ptr_array_new_with_free_func((GDestroyNotify)g_bytes_unref);
    /* A live source gives no data while paused. With time format and automatic timestamps, buffers
       are stamped from the pipeline clock, as with a real camera. */
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(GST_BASE_SRC(self), TRUE);
}

static gboolean plugin_init(GstPlugin *plugin)
{
    /* Must come first, since the lock and the defaults are needed as soon as a registered type is
       used. */
    script_init();
    /* The source has no rank because the device creates it by name and it should not be picked
       automatically. The provider is ranked so that a device monitor uses it. */
    return gst_element_register(plugin, "qvtestcamsrc", GST_RANK_NONE, QV_TYPE_SRC) &&
           gst_device_provider_register(plugin, "qvtestcamprovider", GST_RANK_PRIMARY,
                                        QV_TYPE_PROVIDER);
}

/* GST_PLUGIN_DEFINE reads this macro for the plugin's source field, so it has to be defined above
   it. */
#define PACKAGE "quorvanta-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qvtestcam, "Scripted camera for tests",
                  plugin_init, "1.0", "LGPL", PACKAGE, "https://localhost/")
