// Reference-counted strings, URLs and bundles, and the bundle lookup of the
// application's resources.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "host/paths.h"
#include "host/platform.h"
#include "internal.h"

// One object type for all three kinds: a string holds its text, a URL and a
// bundle hold an absolute path.
struct cf_object {
    enum kind_t { string, url, bundle } kind;
    mutable std::atomic<long> refs;
    std::string text;
};

namespace {

cf_object *make(cf_object::kind_t kind, std::string text)
{
    return new (std::nothrow) cf_object{kind, {1}, std::move(text)};
}

bool is_kind(cf_ref ref, cf_object::kind_t kind)
{
    return ref && ref->kind == kind;
}

// Copies text with its zero into buffer; false (buffer "") when it does not fit.
bool copy_out(const std::string &text, char *buffer, long size)
{
    return buffer && size > 0 && hostimpl::copy_text(text, buffer, size_t(size));
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// One component of a resource's name: never a way out of the bundle.
bool is_plain_name(const std::string &name)
{
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// A sub-folder of Contents/Resources: relative, without "." or "..".
bool is_plain_subdir(const std::string &subdir)
{
    if (subdir.empty() || subdir[0] == '/')
        return false;
    for (const std::string &part : hostimpl::path_components(subdir))
        if (part == "." || part == "..")
            return false;
    return true;
}

}  // namespace

void CFRelease(cf_ref ref)
{
    if (!ref)
        return;
    if (ref->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete ref;
}

cf_string CFStringCreateWithCString(cf_allocator alloc, const char *text, uint32_t encoding)
{
    (void)alloc;
    (void)encoding;   // texts are kept as the bytes given (UTF-8)
    if (!text)
        return nullptr;
    return make(cf_object::string, text);
}

bool CFStringGetCString(cf_string s, char *buffer, long size, uint32_t encoding)
{
    (void)encoding;
    if (!is_kind(s, cf_object::string)) {
        if (buffer && size > 0)
            buffer[0] = '\0';
        return false;
    }
    return copy_out(s->text, buffer, size);
}

// The setting in host form: absolute (a relative one is taken from the
// working folder) and normalised. Fails with path "" when it is not set.
host_err path_mfl_getapppath(char *path)
{
    if (!path)
        return HOST_ERR_GENERIC;
    path[0] = '\0';
    std::string app = hostimpl::setting_app_bundle();
    if (app.empty())
        return HOST_ERR_GENERIC;
    if (app[0] != '/') {
        char cwd[PATH_SIZE];
        if (!getcwd(cwd, sizeof cwd))
            return HOST_ERR_GENERIC;
        app = std::string(cwd) + "/" + app;
    }
    return path_nameconform(app.c_str(), path, PATH_STYLE_HOST, PATH_TYPE_ABSOLUTE);
}

// A relative path is taken from the base URL's folder; none without one.
cf_url CFURLCreateWithBytes(cf_allocator alloc, const uint8_t *bytes, long length,
                            uint32_t encoding, cf_url base)
{
    (void)alloc;
    (void)encoding;
    if (!bytes || length <= 0 || memchr(bytes, 0, size_t(length)))
        return nullptr;
    std::string path(reinterpret_cast<const char *>(bytes), size_t(length));
    if (path[0] != '/') {
        if (!is_kind(base, cf_object::url))
            return nullptr;
        path = base->text + "/" + path;
    }
    return make(cf_object::url, std::move(path));
}

cf_bundle CFBundleCreate(cf_allocator alloc, cf_url url)
{
    (void)alloc;
    if (!is_kind(url, cf_object::url) || !hostimpl::is_folder(url->text))
        return nullptr;
    return make(cf_object::bundle, url->text);
}

cf_url CFBundleCopyResourceURL(cf_bundle bundle, cf_string name, cf_string type,
                               cf_string subdir)
{
    if (!is_kind(bundle, cf_object::bundle) || !is_kind(name, cf_object::string))
        return nullptr;
    std::string file = name->text;
    if (is_kind(type, cf_object::string) && !type->text.empty())
        file += "." + type->text;
    if (!is_plain_name(file))
        return nullptr;
    std::string folder = bundle->text + "/Contents/Resources";
    if (is_kind(subdir, cf_object::string) && !subdir->text.empty()) {
        if (!is_plain_subdir(subdir->text))
            return nullptr;
        folder += "/" + subdir->text;
    }
    std::string path = folder + "/" + file;
    if (!exists(path))
        return nullptr;
    return make(cf_object::url, std::move(path));
}

bool CFURLGetFileSystemRepresentation(cf_url url, bool resolve_against_base, uint8_t *buffer,
                                      long size)
{
    (void)resolve_against_base;   // URLs are made absolute when they are created
    char *out = reinterpret_cast<char *>(buffer);
    if (!is_kind(url, cf_object::url)) {
        if (out && size > 0)
            out[0] = '\0';
        return false;
    }
    return copy_out(url->text, out, size);
}
