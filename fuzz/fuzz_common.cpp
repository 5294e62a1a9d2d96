/*
 * Builds a temporary root that stands in for the host's folders and gives fuzz targets file
 * helpers. The root and preferences paths are computed on first use and kept for the whole
 * process. setup() fills the root, points the VELK_ variables into it, then starts the host and,
 * last, the module.
 */
#include "fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fuzz {

namespace fs = std::filesystem;

// Two AudioUnits, so that the identifier check and the blacklist entries
// find something as well as nothing.
static const char kRegistry[] =
    "[{\"type\":\"aufx\",\"subtype\":\"dely\",\"manufacturer\":\"Acme\",\"name\":\"Acme: Delay\"},"
    "{\"type\":\"aumu\",\"subtype\":\"synt\",\"manufacturer\":\"Zyxw\",\"name\":\"NoColon\"}]";

const std::string &root()
{
    static const std::string path = [] {
        std::string tmpl = (fs::temp_directory_path() / "velkfuzz-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            fault("mkdtemp failed");
        return tmpl;
    }();
    return path;
}

const std::string &prefs()
{
    static const std::string path = root() + "/prefs";
    return path;
}

static void remove_root()
{
    std::error_code ec;
    fs::remove_all(root(), ec);
}

void setup()
{
    fs::create_directories(prefs());
    fs::create_directories(root() + "/local");
    fs::create_directories(root() + "/user");
    std::ofstream(root() + "/registry.json") << kRegistry;
    setenv("VELK_PREFS", prefs().c_str(), 1);
    setenv("VELK_RUNTIME_DIR", (root() + "/run").c_str(), 1);
    setenv("VELK_LOCAL_ROOT", (root() + "/local").c_str(), 1);
    setenv("VELK_USER_ROOT", (root() + "/user").c_str(), 1);
    setenv("VELK_AU_REGISTRY", (root() + "/registry.json").c_str(), 1);
    // Registered after root() has built its static string, so at exit the handler runs before that
    // string is destroyed.
    atexit(remove_root);
    host_init();
    ext_main(nullptr);
}

bool write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    // fclose flushes buffered bytes, so a full disk may show only here; it also runs after a short
    // fwrite, to release the handle.
    return fclose(f) == 0 && ok;
}

void empty_folder(const std::string &path)
{
    std::error_code ec;
    for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        fs::remove_all(it->path(), ec);
}

void fault(const std::string &what)
{
    fprintf(stderr, "fuzz fault: %s\n", what.c_str());
    // abort() skips atexit handlers, so the temporary root stays on disk after a fault.
    abort();
}

}  // namespace fuzz
