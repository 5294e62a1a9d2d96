// XML trees on pugixml. A document is a host object of the hidden class
// "xmltree_document"; elements and attributes are pugixml's own nodes, handed
// out as opaque pointers that live as long as their document. The tree is
// parsed in the file's own text, which the document keeps: no second copy
// of a file that may be tens of megabytes.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include <pugixml.hpp>

#include "internal.h"
#include "host/memory.h"
#include "host/objects.h"
#include "host/symbols.h"
#include "host/xml.h"

namespace {

struct xml_tree {
    pugi::xml_document document;
    std::string text;   // the file as read; names and values point into it
    int error = 0;      // of the last read (host_xmltree_document_error)
};

struct xml_document_object {
    object header;
    xml_tree *tree;
};

host_class *s_document_class = nullptr;

void *document_alloc(void)
{
    auto *doc = static_cast<xml_document_object *>(object_alloc(s_document_class));
    if (!doc)
        return nullptr;
    doc->tree = new (std::nothrow) xml_tree();
    if (!doc->tree) {
        object_free(doc);
        return nullptr;
    }
    return doc;
}

void document_free(object *self)
{
    auto *doc = reinterpret_cast<xml_document_object *>(self);
    delete doc->tree;
    doc->tree = nullptr;
}

host_class *document_class()
{
    static std::once_flag once;
    std::call_once(once, [] {
        host_class *cls = class_new("xmltree_document", method_cast(document_alloc),
                                    method_cast(document_free), sizeof(xml_document_object),
                                    nullptr, ARG_END, 0);
        if (cls && class_register(gensym("nobox"), cls) == 0)
            s_document_class = cls;
    });
    return s_document_class;
}

xml_tree *tree_of(xmltree_document *doc)
{
    return doc ? reinterpret_cast<xml_document_object *>(doc)->tree : nullptr;
}

// Most names differ in their first byte: that test spares the call.
bool same_name(const char *a, const char *b)
{
    return a[0] == b[0] && strcmp(a, b) == 0;
}

// Descendants of node named tag, in document order, as a read-only list so
// that releasing it can never free a node; none when nothing matches.
linklist *elements_named(pugi::xml_node node, const char *tag)
{
    if (!node || !tag)
        return nullptr;
    linklist *list = nullptr;
    for (pugi::xml_node el = node.first_child(); el;) {
        if (el.type() == pugi::node_element && same_name(el.name(), tag)) {
            if (!list) {
                list = linklist_new();
                if (!list)
                    return nullptr;
                linklist_readonly(list, 1);
            }
            if (linklist_append(list, el.internal_object()) < 0) {
                linklist_chuck(list);
                return nullptr;
            }
        }
        // Depth first, in document order, without leaving the subtree of node.
        if (el.first_child()) {
            el = el.first_child();
            continue;
        }
        while (el != node && !el.next_sibling())
            el = el.parent();
        if (el == node)
            break;
        el = el.next_sibling();
    }
    return list;
}

// A known-plug-ins file of 100,000 plug-ins is about 36 MB (the bench's,
// VST3); the scanner reads its own within the same bound.
const size_t kMaxDocumentBytes = HOST_MAX_XML_DOCUMENT_BYTES;

}  // namespace

xmltree_document *xmltree_document_new(void *p1, void *p2, void *p3)
{
    (void)p1;
    (void)p2;
    (void)p3;
    if (!document_class())
        return nullptr;
    return static_cast<xmltree_document *>(document_alloc());
}

// A failed read leaves the document empty. Parsing never fetches anything
// and expands only the predefined and numeric character references.
host_err xmltree_document_read(xmltree_document *doc, symbol *s, long count, atom *atoms)
{
    (void)s;
    xml_tree *tree = tree_of(doc);
    if (!tree || count < 1 || !atoms || atom_gettype(&atoms[0]) != ATOM_SYMBOL)
        return HOST_ERR_GENERIC;
    symbol *file = atom_getsym(&atoms[0]);
    if (!file || !file->name || !*file->name)
        return HOST_ERR_GENERIC;
    tree->document.reset();
    pugi::xml_parse_result result;
    tree->error = hostimpl::read_regular_file(file->name, kMaxDocumentBytes, &tree->text);
    if (tree->error == 0)
        result = tree->document.load_buffer_inplace(tree->text.data(), tree->text.size(), pugi::parse_default);
    if (tree->error == 0 && (tree->text.empty() || !result))
        tree->error = EBADMSG;
    if (tree->error != 0) {
        tree->document.reset();
        std::string().swap(tree->text);
        return HOST_ERR_GENERIC;
    }
    return HOST_ERR_NONE;
}

int host_xmltree_document_error(xmltree_document *doc)
{
    xml_tree *tree = tree_of(doc);
    return tree ? tree->error : EINVAL;
}

linklist *xmltree_document_getelementsbytagname(xmltree_document *doc, const char *tag)
{
    xml_tree *tree = tree_of(doc);
    if (!tree)
        return nullptr;
    return elements_named(tree->document, tag);
}

linklist *xmltree_element_getelementsbytagname(xmltree_element *el, const char *tag)
{
    if (!el)
        return nullptr;
    return elements_named(pugi::xml_node(reinterpret_cast<pugi::xml_node_struct *>(el)), tag);
}

xmltree_node *xmltree_element_getattributenode(xmltree_element *el, const char *name)
{
    if (!el || !name)
        return nullptr;
    pugi::xml_node node(reinterpret_cast<pugi::xml_node_struct *>(el));
    for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
        if (same_name(attr.name(), name))
            return reinterpret_cast<xmltree_node *>(attr.internal_object());
    }
    return nullptr;
}

char *xmltree_node_getnodevalasstring(xmltree_node *node)
{
    if (!node)
        return nullptr;
    pugi::xml_attribute attr(reinterpret_cast<pugi::xml_attribute_struct *>(node));
    const char *value = attr.value();
    size_t len = strlen(value);
    char *text = static_cast<char *>(sysmem_newptr(long(len + 1)));
    if (!text)
        return nullptr;
    memcpy(text, value, len + 1);
    return text;
}
