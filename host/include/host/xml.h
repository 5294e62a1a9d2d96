// XML trees.
#pragma once

#include "host/atoms.h"
#include "host/containers.h"
#include "host/types.h"

extern "C" {
#pragma GCC visibility push(default)

struct xmltree_document;
struct xmltree_element;
struct xmltree_node;   // an attribute

xmltree_document *xmltree_document_new(void *p1, void *p2, void *p3);
// Reads the document from the file whose full path is the symbol of atoms[0].
// 0 on success; a missing file, bad XML or truncation is non-zero.
// A file that is not a regular file, or larger than
// HOST_MAX_XML_DOCUMENT_BYTES, is not read (nor waited for).
host_err xmltree_document_read(xmltree_document *doc, symbol *s, long count, atom *atoms);
#define HOST_MAX_XML_DOCUMENT_BYTES ((size_t)512 << 20)
// Why the document's last read failed, as an errno value: 0 after a read
// that did not, ENOENT no file there, EINVAL not a regular file, EFBIG larger
// than the bound, EBADMSG no well-formed XML, or the open's or read's own.
int host_xmltree_document_error(xmltree_document *doc);
// Elements with the tag name in document order, as a new list of elements, or
// none when nothing matches. Free the list with linklist_chuck after
// linklist_readonly(list, 1); the elements belong to the document. (The list
// comes back read-only already, so that no release of it can free a node.)
linklist *xmltree_document_getelementsbytagname(xmltree_document *doc, const char *tag);
linklist *xmltree_element_getelementsbytagname(xmltree_element *el, const char *tag);
// The attribute of that exact name, or none.
xmltree_node *xmltree_element_getattributenode(xmltree_element *el, const char *name);
// A new text with the node's value; the caller frees it with sysmem_freeptr.
char *xmltree_node_getnodevalasstring(xmltree_node *node);

#pragma GCC visibility pop
}  // extern "C"
