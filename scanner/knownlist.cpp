// The known-plug-ins files (a KNOWNPLUGINS element of PLUGIN and BLACKLISTED elements), read and written
// with pugixml, written atomically.
#include "scanner/names.h"
#include "scanner/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "host/embed.h"
#include "host/system.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

// Lower-case hex digits with no prefix and no padding: 255 gives "ff" and 0 gives "0". A 64-bit
// value takes 16 digits at most, so the buffer always has room.
std::string hex_lower(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%" PRIx64, value);
    return std::string(text);
}

// Hex text to 32 bits (negative values were written as two's complement).
static uint32_t hex_u32(const char *text)
{
    // The cast keeps the low 32 bits, so "ffffffff" and "ffffffffffffffff" both give 0xffffffff.
    // Text that does not start with a hex number gives 0.
    return uint32_t(strtoull(text, nullptr, 16));
}

// Undoes hex_lower on a signed value that was cast to unsigned: -1 is written as sixteen f's and
// comes back as -1. A signed parse would stop at the largest positive number instead.
static int64_t hex_i64(const char *text)
{
    return int64_t(strtoull(text, nullptr, 16));
}

// Returns false when the name or the file is absent or empty, and knownlist_read then drops the
// entry. The other attributes may be missing: they become empty text, zero or false.
static bool read_plugin(const pugi::xml_node &node, known_plugin *p)
{
    p->name = node.attribute("name").as_string();
    p->file = node.attribute("file").as_string();
    if (p->name.empty() || p->file.empty())
        return false;
    // write_plugin leaves this attribute out when it equals the written name, so the fallback must
    // be the written name, taken before probedName replaces it below. A plug-in probed as "Echo"
    // and written as "Echo (2)", whose product string is also "Echo (2)", gets that string back
    // this way.
    p->descriptive_name = node.attribute("descriptiveName").as_string(p->name.c_str());
    // The written name may have been made distinct from another plug-in's;
    // the probe's own is what the next save works from.
    std::string probed = node.attribute("probedName").as_string();
    if (!probed.empty())
        p->name = probed;
    p->format = node.attribute("format").as_string();
    p->category = node.attribute("category").as_string();
    p->manufacturer = node.attribute("manufacturer").as_string();
    p->version = node.attribute("version").as_string();
    p->unique_id = hex_u32(node.attribute("uniqueId").as_string("0"));
    p->uid = hex_u32(node.attribute("uid").as_string("0"));
    // Flags are numbers in the file: "1" is true, while "0", a missing attribute or a word such as
    // "true" reads as false.
    p->is_instrument = node.attribute("isInstrument").as_int() != 0;
    p->file_time_ms = hex_i64(node.attribute("fileTime").as_string("0"));
    p->info_update_ms = hex_i64(node.attribute("infoUpdateTime").as_string("0"));
    p->num_inputs = node.attribute("numInputs").as_int();
    p->num_outputs = node.attribute("numOutputs").as_int();
    p->is_shell = node.attribute("isShell").as_int() != 0;
    return true;
}

// Returns false on any read error and leaves *text as it was. A file that does not exist is an
// ordinary case and gives no warning; other errors are reported.
bool read_input_file(const std::string &path, size_t max_bytes, std::string *text)
{
    char *bytes = nullptr;
    size_t length = 0;
    int err = host_read_regular_file(path.c_str(), max_bytes, &bytes, &length);
    if (err != 0) {
        if (err != ENOENT)
            scanner_warn("%s cannot be read (%s); it is taken as empty", path.c_str(),
                         host_read_error_text(err));
        return false;
    }
    // The length is passed along so that a zero byte in the file does not cut the text short.
    text->assign(bytes, length);
    sysmem_freeptr(bytes);
    return true;
}

// The list is emptied first, so a caller that gets false holds an empty list, not a stale one. A
// file that cannot be read, does not parse or has another root element gives false; one bad entry
// is only skipped.
bool knownlist_read(const std::string &path, known_list *list)
{
    *list = known_list();
    std::string text;
    pugi::xml_document doc;
    if (!read_input_file(path, MAX_KNOWN_FILE_BYTES, &text) ||
        !doc.load_buffer(text.data(), text.size()))
        return false;
    pugi::xml_node root = doc.child("KNOWNPLUGINS");
    if (!root)
        return false;
    for (pugi::xml_node node : root.children("PLUGIN")) {
        known_plugin p;
        if (read_plugin(node, &p))
            list->plugins.push_back(p);
    }
    for (pugi::xml_node node : root.children("BLACKLISTED")) {
        std::string id = node.attribute("id").as_string();
        // An id that the file names twice is kept once.
        if (!id.empty() && !knownlist_is_blacklisted(*list, id))
            list->blacklist.push_back(id);
    }
    for (pugi::xml_node node : root.children("PASSEDOVER")) {
        passed_over entry {node.attribute("file").as_string(),
                           hex_i64(node.attribute("fileTime").as_string("0"))};
        if (!entry.file.empty())
            list->passed.push_back(entry);
    }
    return true;
}

// name is the one distinct_names gave; the probe's own goes beside it when
// it differs (readers that do not know probedName ignore it).
static void write_plugin(pugi::xml_node root, const known_plugin &p, const std::string &name)
{
    pugi::xml_node node = root.append_child("PLUGIN");
    node.append_attribute("name") = name.c_str();
    if (name != p.name)
        node.append_attribute("probedName") = p.name.c_str();
    // Compared with the written name, not the probed one, because read_plugin falls back to the
    // written name.
    if (!p.descriptive_name.empty() && p.descriptive_name != name)
        node.append_attribute("descriptiveName") = p.descriptive_name.c_str();
    node.append_attribute("format") = p.format.c_str();
    node.append_attribute("category") = p.category.c_str();
    node.append_attribute("manufacturer") = p.manufacturer.c_str();
    node.append_attribute("version") = p.version.c_str();
    node.append_attribute("file") = p.file.c_str();
    node.append_attribute("uniqueId") = hex_lower(p.unique_id).c_str();
    node.append_attribute("uid") = hex_lower(p.uid).c_str();
    node.append_attribute("isInstrument") = p.is_instrument ? "1" : "0";
    node.append_attribute("fileTime") = hex_lower(uint64_t(p.file_time_ms)).c_str();
    node.append_attribute("infoUpdateTime") = hex_lower(uint64_t(p.info_update_ms)).c_str();
    node.append_attribute("numInputs") = p.num_inputs;
    node.append_attribute("numOutputs") = p.num_outputs;
    node.append_attribute("isShell") = p.is_shell ? "1" : "0";
}

std::string knownlist_to_xml(const known_list &list)
{
    pugi::xml_document doc;
    // The declaration has to be the first node of the document, and its encoding has to agree with
    // the one passed to save below.
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("KNOWNPLUGINS");
    // Worked out for the whole list at once, since a name depends on the other plug-ins; names[i]
    // belongs to plugins[i].
    std::vector<std::string> names = distinct_names(list.plugins);
    for (size_t i = 0; i < list.plugins.size(); ++i)
        write_plugin(root, list.plugins[i], names[i]);
    for (const std::string &id : list.blacklist)
        root.append_child("BLACKLISTED").append_attribute("id") = id.c_str();
    // Ignored by readers that do not know it; keeps helper libraries from
    // being probed again while they are unchanged.
    for (const passed_over &entry : list.passed) {
        pugi::xml_node node = root.append_child("PASSEDOVER");
        node.append_attribute("file") = entry.file.c_str();
        node.append_attribute("fileTime") = hex_lower(uint64_t(entry.file_time_ms)).c_str();
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

// Readable like any other preferences file. No fsync: the rename guards
// against a killed scanner, which is the risk here, and the files are
// rebuilt by the next scan.
bool write_file_atomic(const std::string &path, const std::string &bytes)
{
    // The call returns its error number, which is copied into errno so that callers can report why
    // a write failed.
    int err = host_write_file_atomic(path.c_str(), bytes.data(), bytes.size(), HOST_TEMP_RANDOM);
    if (err != 0)
        errno = err;
    return err == 0;
}

// Removes leftovers named like a listed file plus ".tmp-" and six more characters: for "list.xml",
// names of 19 characters that start with "list.xml.tmp-". Neither age nor owner is looked at, so
// no write of these files may be in progress. A folder that cannot be opened is passed over
// silently.
void remove_stale_temporaries(const std::string &folder, const std::vector<std::string> &names)
{
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        for (const std::string &file : names) {
            std::string prefix = file + ".tmp-";
            if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
                // Only a plain file of that name goes: a link is never
                // followed, and what is not a file (a folder) stays.
                struct stat st;
                // Both calls go through the open folder, so they act on the folder being listed
                // even if its path changes meanwhile.
                if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                    unlinkat(dirfd(dir), entry->d_name, 0);
                break;
            }
        }
    }
    closedir(dir);
}

// The distinct names go into the file only; the list in memory keeps the probed ones. On false,
// errno holds the reason.
bool knownlist_write(const std::string &path, const known_list &list)
{
    return write_file_atomic(path, knownlist_to_xml(list));
}

bool knownlist_is_blacklisted(const known_list &list, const std::string &id)
{
    return std::find(list.blacklist.begin(), list.blacklist.end(), id) != list.blacklist.end();
}

// Drops every plug-in and passed-over entry of one file, as a bundle can hold several plug-ins,
// and leaves the blacklist alone. Returns how many went: with 5 plug-ins and 2 passed-over entries
// before, and 3 and 2 after, 7 - 3 - 2 = 2.
size_t knownlist_forget_file(known_list *list, const std::string &file)
{
    size_t before = list->plugins.size() + list->passed.size();
    std::erase_if(list->plugins, [&](const known_plugin &p) { return p.file == file; });
    std::erase_if(list->passed, [&](const passed_over &e) { return e.file == file; });
    return before - list->plugins.size() - list->passed.size();
}
